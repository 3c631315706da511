// Checks deploy/kubernetes.yaml without a cluster: every object against the Kubernetes API schemas
// (npm kubernetes-models), then what this deployment promises: a non-root, read-only, capability-free
// container with limits, TCP probes, a stop and a rolling update that drop no request, and a Service
// whose selector and ports reach it.
// packaging/check installs the two npm packages into a scratch folder and runs this file from there.
//   node check-manifest.mjs deploy/kubernetes.yaml
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { parseAllDocuments } from "yaml";
import { Deployment } from "kubernetes-models/apps/v1/Deployment";
import { Service } from "kubernetes-models/v1/Service";

const models = { "apps/v1 Deployment": Deployment, "v1 Service": Service };
const objects = {};
for (const doc of parseAllDocuments(readFileSync(process.argv[2], "utf8"))) {
  assert.equal(doc.errors.length, 0, `YAML: ${doc.errors[0]}`);
  const obj = doc.toJS();
  const key = `${obj.apiVersion} ${obj.kind}`;
  assert.ok(models[key], `unexpected object ${key}`);
  new models[key](obj).validate(); // throws with the schema path of the first fault
  objects[obj.kind] = obj;
}
const { Deployment: deployment, Service: service } = objects;
assert.ok(deployment && service, "needs one Deployment and one Service");

const pod = deployment.spec.template;
const labels = pod.metadata.labels;
const matches = (selector) => Object.entries(selector).every(([k, v]) => labels[k] === v);
assert.ok(matches(deployment.spec.selector.matchLabels), "Deployment selector misses its pods");
assert.ok(matches(service.spec.selector), "Service selector misses the pods");

assert.equal(pod.spec.containers.length, 1);
const [container] = pod.spec.containers;
const podSecurity = pod.spec.securityContext ?? {};
const security = container.securityContext ?? {};
assert.equal(podSecurity.runAsNonRoot, true, "runAsNonRoot");
assert.ok((security.runAsUser ?? podSecurity.runAsUser) > 0, "a non-zero runAsUser");
assert.equal(security.readOnlyRootFilesystem, true, "readOnlyRootFilesystem");
assert.equal(security.allowPrivilegeEscalation, false, "allowPrivilegeEscalation");
assert.deepEqual(security.capabilities?.drop, ["ALL"], "capabilities dropped");
for (const kind of ["requests", "limits"])
  for (const resource of ["cpu", "memory"])
    assert.ok(container.resources?.[kind]?.[resource], `resources.${kind}.${resource}`);

const port = container.ports.find((p) => p.containerPort === 8080);
assert.ok(port, "container port 8080");
const isOurPort = (p) => p === 8080 || p === port.name;
for (const probe of ["readinessProbe", "livenessProbe"]) {
  assert.ok(container[probe]?.tcpSocket, `${probe} is a TCP probe (an HTTP one would log a line per probe)`);
  assert.ok(isOurPort(container[probe].tcpSocket.port), `${probe} on port 8080`);
}
// Stopping a pod drops nothing: it serves on while it leaves the Service's endpoints (a preStop
// pause within the grace period), and a rolling update keeps a ready replica throughout.
const pause = container.lifecycle?.preStop?.sleep?.seconds;
const grace = pod.spec.terminationGracePeriodSeconds ?? 30;
assert.ok(pause > 0 && pause < grace, `a preStop sleep (${pause}) shorter than the grace period (${grace})`);
assert.equal(deployment.spec.strategy?.type, "RollingUpdate", "a rolling update");
assert.equal(deployment.spec.strategy.rollingUpdate?.maxUnavailable, 0, "maxUnavailable 0");
const [servicePort] = service.spec.ports;
assert.equal(servicePort.port, 8080, "Service port 8080");
assert.ok(isOurPort(servicePort.targetPort ?? servicePort.port), "Service targets port 8080");

console.log(`ok: ${process.argv[2]}: Deployment and Service valid (image ${container.image})`);
