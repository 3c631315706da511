"""Checks deploy/kubernetes.yaml without a cluster and without fetching anything: every object against
the part of the Kubernetes API schema (apps/v1 Deployment, v1 Service) written out below, then what
this deployment promises: a non-root, read-only, capability-free container with limits, TCP probes,
a stop and a rolling update that drop no request, and a Service whose selector and ports reach it.
    python3 manifest.py deploy/kubernetes.yaml

The schema holds the fields of these kinds that a deployment like this one uses, with their types
and required fields. A field it does not know fails the check, as the API server's strict field
validation does, so a typo (`readOnlyRootFileSystem`) cannot pass silently; a field this manifest
comes to need is added here, copied from the API reference."""
import re
import sys

import yaml

STR, INT, BOOL, QUANTITY = "string", "integer", "boolean", "quantity"
INT_OR_STR = "int-or-string"


def obj(fields, required=()):
    return {"fields": fields, "required": set(required)}


def list_of(item):
    return ("list", item)


def map_of(value):
    return ("map", value)


LABELS = map_of(STR)
METADATA = obj({"name": STR, "namespace": STR, "labels": LABELS, "annotations": LABELS})
TCP_SOCKET = obj({"port": INT_OR_STR, "host": STR}, ["port"])
HTTP_GET = obj({"port": INT_OR_STR, "path": STR, "host": STR, "scheme": STR}, ["port"])
EXEC = obj({"command": list_of(STR)})
PROBE = obj({
    "tcpSocket": TCP_SOCKET, "httpGet": HTTP_GET, "exec": EXEC,
    "initialDelaySeconds": INT, "periodSeconds": INT, "timeoutSeconds": INT,
    "successThreshold": INT, "failureThreshold": INT, "terminationGracePeriodSeconds": INT})
HANDLER = obj({"exec": EXEC, "httpGet": HTTP_GET, "tcpSocket": TCP_SOCKET,
               "sleep": obj({"seconds": INT}, ["seconds"])})
RESOURCES = obj({"requests": map_of(QUANTITY), "limits": map_of(QUANTITY)})
SECCOMP = obj({"type": STR, "localhostProfile": STR}, ["type"])
CONTAINER_SECURITY = obj({
    "allowPrivilegeEscalation": BOOL, "readOnlyRootFilesystem": BOOL, "privileged": BOOL,
    "runAsNonRoot": BOOL, "runAsUser": INT, "runAsGroup": INT, "seccompProfile": SECCOMP,
    "capabilities": obj({"add": list_of(STR), "drop": list_of(STR)})})
CONTAINER = obj({
    "name": STR, "image": STR, "imagePullPolicy": STR, "command": list_of(STR), "args": list_of(STR),
    "env": list_of(obj({"name": STR, "value": STR}, ["name"])),
    "ports": list_of(obj({"name": STR, "containerPort": INT, "protocol": STR, "hostPort": INT},
                         ["containerPort"])),
    "securityContext": CONTAINER_SECURITY, "lifecycle": obj({"preStop": HANDLER, "postStart": HANDLER}),
    "resources": RESOURCES, "readinessProbe": PROBE, "livenessProbe": PROBE, "startupProbe": PROBE},
    ["name"])
POD_SPEC = obj({
    "containers": list_of(CONTAINER), "terminationGracePeriodSeconds": INT,
    "automountServiceAccountToken": BOOL, "serviceAccountName": STR,
    "securityContext": obj({"runAsNonRoot": BOOL, "runAsUser": INT, "runAsGroup": INT, "fsGroup": INT,
                            "seccompProfile": SECCOMP})},
    ["containers"])
DEPLOYMENT = obj({
    "apiVersion": STR, "kind": STR, "metadata": METADATA,
    "spec": obj({
        "replicas": INT, "minReadySeconds": INT, "revisionHistoryLimit": INT,
        "progressDeadlineSeconds": INT,
        "strategy": obj({"type": STR, "rollingUpdate": obj({"maxUnavailable": INT_OR_STR,
                                                            "maxSurge": INT_OR_STR})}),
        "selector": obj({"matchLabels": LABELS}),
        "template": obj({"metadata": METADATA, "spec": POD_SPEC})},
        ["selector", "template"])})
SERVICE = obj({
    "apiVersion": STR, "kind": STR, "metadata": METADATA,
    "spec": obj({
        "type": STR, "selector": LABELS,
        "ports": list_of(obj({"name": STR, "port": INT, "targetPort": INT_OR_STR, "protocol": STR,
                              "nodePort": INT}, ["port"]))})})
MODELS = {"apps/v1 Deployment": DEPLOYMENT, "v1 Service": SERVICE}
ENUMS = {"protocol": {"TCP", "UDP", "SCTP"}, "imagePullPolicy": {"Always", "Never", "IfNotPresent"}}
QUANTITY_RE = re.compile(r"^[+-]?([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][+-]?[0-9]+|[numkMGTPE]|[KMGTPE]i)?$")


def fail(message):
    sys.exit(f"manifest: FAIL: {message}")


def validate(value, schema, path):
    """Fails with the schema path of the first fault."""
    if isinstance(schema, dict):
        if not isinstance(value, dict):
            fail(f"{path}: an object expected, got {value!r}")
        for key in sorted(schema["required"] - value.keys()):
            fail(f"{path}.{key}: required")
        for key, item in value.items():
            if key not in schema["fields"]:
                fail(f"{path}.{key}: unknown field")
            validate(item, schema["fields"][key], f"{path}.{key}")
            leaf = key.rsplit(".", 1)[-1]
            if leaf in ENUMS and item not in ENUMS[leaf]:
                fail(f"{path}.{key}: {item!r} is none of {sorted(ENUMS[leaf])}")
    elif isinstance(schema, tuple):
        kind, item_schema = schema
        if kind == "list":
            if not isinstance(value, list):
                fail(f"{path}: a list expected, got {value!r}")
            for i, item in enumerate(value):
                validate(item, item_schema, f"{path}[{i}]")
        else:
            if not isinstance(value, dict):
                fail(f"{path}: a map expected, got {value!r}")
            for key, item in value.items():
                validate(item, item_schema, f"{path}.{key}")
    else:
        ok = {
            STR: isinstance(value, str),
            INT: isinstance(value, int) and not isinstance(value, bool),
            BOOL: isinstance(value, bool),
            INT_OR_STR: isinstance(value, str) or (isinstance(value, int) and not isinstance(value, bool)),
            QUANTITY: (isinstance(value, (int, float)) and not isinstance(value, bool))
            or (isinstance(value, str) and QUANTITY_RE.match(value) is not None),
        }[schema]
        if not ok:
            fail(f"{path}: {schema} expected, got {value!r}")


def check(ok, message):
    if not ok:
        fail(message)


def main(path):
    objects = {}
    try:
        with open(path, encoding="utf-8") as f:
            documents = list(yaml.safe_load_all(f))
    except yaml.YAMLError as error:
        fail(f"YAML: {error}")
    for doc in documents:
        if doc is None:
            continue
        check(isinstance(doc, dict), f"a document is not an object: {doc!r}")
        key = f"{doc.get('apiVersion')} {doc.get('kind')}"
        check(key in MODELS, f"unexpected object {key}")
        validate(doc, MODELS[key], doc["kind"])
        objects[doc["kind"]] = doc
    deployment, service = objects.get("Deployment"), objects.get("Service")
    check(deployment and service, "needs one Deployment and one Service")

    pod = deployment["spec"]["template"]
    labels = pod.get("metadata", {}).get("labels", {})

    def matches(selector):
        return all(labels.get(k) == v for k, v in selector.items())

    check(matches(deployment["spec"]["selector"].get("matchLabels", {})), "Deployment selector misses its pods")
    check(matches(service["spec"].get("selector", {})), "Service selector misses the pods")

    check(len(pod["spec"]["containers"]) == 1, "one container")
    container = pod["spec"]["containers"][0]
    pod_security = pod["spec"].get("securityContext", {})
    security = container.get("securityContext", {})
    check(pod_security.get("runAsNonRoot") is True, "runAsNonRoot")
    check(security.get("runAsUser", pod_security.get("runAsUser", 0)) > 0, "a non-zero runAsUser")
    check(security.get("readOnlyRootFilesystem") is True, "readOnlyRootFilesystem")
    check(security.get("allowPrivilegeEscalation") is False, "allowPrivilegeEscalation")
    check(security.get("capabilities", {}).get("drop") == ["ALL"], "capabilities dropped")
    for kind in ("requests", "limits"):
        for resource in ("cpu", "memory"):
            check(container.get("resources", {}).get(kind, {}).get(resource), f"resources.{kind}.{resource}")

    port = next((p for p in container.get("ports", []) if p["containerPort"] == 8080), None)
    check(port, "container port 8080")

    def is_our_port(p):
        return p == 8080 or p == port.get("name")

    for probe in ("readinessProbe", "livenessProbe"):
        socket = container.get(probe, {}).get("tcpSocket")
        check(socket, f"{probe} is a TCP probe (an HTTP one would log a line per probe)")
        check(is_our_port(socket["port"]), f"{probe} on port 8080")
    # Stopping a pod drops nothing: it serves on while it leaves the Service's endpoints (a preStop
    # pause within the grace period), and a rolling update keeps a ready replica throughout.
    pause = container.get("lifecycle", {}).get("preStop", {}).get("sleep", {}).get("seconds")
    grace = pod["spec"].get("terminationGracePeriodSeconds", 30)
    check(pause is not None and 0 < pause < grace, f"a preStop sleep ({pause}) shorter than the grace period ({grace})")
    strategy = deployment["spec"].get("strategy", {})
    check(strategy.get("type") == "RollingUpdate", "a rolling update")
    check(strategy.get("rollingUpdate", {}).get("maxUnavailable") == 0, "maxUnavailable 0")
    check(service["spec"].get("ports"), "Service ports")
    service_port = service["spec"]["ports"][0]
    check(service_port["port"] == 8080, "Service port 8080")
    check(is_our_port(service_port.get("targetPort", service_port["port"])), "Service targets port 8080")

    print(f"ok: {path}: Deployment and Service valid (image {container.get('image')})", file=sys.stderr)


if __name__ == "__main__":
    main(sys.argv[1])
