#!/usr/bin/python3
"""packaging/sbom.py's SBOMs against the link records they are made from: a faithful SBOM passes,
and each way of being unfaithful (a library left out or added, another version, a wrong purl, another
program, a licence that is no SPDX expression, a link written the wrong way round, a build tool or
the source archive left out) is caught; so is a link of a C library older than the machine's, and
`sbom.py validate` fails a dist/ whose artifact has no SBOM. A consumer's reading of the document
(relationships alone, as SPDX 2.3 defines them) finds what the program links, the tools that built
it and its source. The build's record refuses the arm64 cross compiler without its guard. Run by
packaging/checks/sbom."""

import copy
import json
import os
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import sbom  # noqa: E402


def version_of(package):
    return subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package], capture_output=True,
                          text=True, check=True).stdout


class Fixture:
    """A program (any bytes) and the record of its link, as cmake/link-inputs.cmake writes it,
    naming this machine's libc6-dev and libstdc++-12-dev (their copyright files are read)."""

    def __init__(self, directory, libc=None):
        self.dir = directory
        self.name = sbom.artifact_names(sbom.project_version())["linux-amd64"]
        self.program = os.path.join(directory, self.name)
        with open(self.program, "wb") as f:
            f.write(b"\x7fELF a program")
        self.libc = libc or version_of("libc6-dev:amd64")
        self.libstdcxx = version_of("libstdc++-12-dev:amd64")
        self.record = os.path.join(directory, "path-echo.link-inputs")
        with open(self.record, "w") as f:
            f.write("# comment\n"
                    f"program\tpath-echo\t{sbom.sha256(self.program)}\tamd64\n"
                    "input\tCMakeFiles/path-echo.dir/main.cpp.o\tpath-echo\t-\t-\t-\t-\n"
                    f"input\t/usr/lib/x86_64-linux-gnu/libc.a\tlibc6-dev\tamd64\t{self.libc}\tglibc\t{self.libc}\n"
                    f"input\t/usr/lib/x86_64-linux-gnu/crti.o\tlibc6-dev\tamd64\t{self.libc}\tglibc\t{self.libc}\n"
                    f"input\t/usr/lib/gcc/x86_64-linux-gnu/12/libstdc++.a\tlibstdc++-12-dev\tamd64\t"
                    f"{self.libstdcxx}\tgcc-12\t{self.libstdcxx}\n"
                    "header\t/usr/include/asio.hpp\tlibasio-dev\tall\t1:1.22.1-1\tasio\t1:1.22.1-1\n")
        # The build's record, as packaging/dist writes it (sbom.py buildinfo), and the source archive.
        self.gxx = version_of("g++-12:amd64")
        self.buildinfo = os.path.join(directory, "buildinfo.txt")
        with open(self.buildinfo, "w") as f:
            f.write("# comment\nversion\t0.1.0\n"
                    f"tool\tlinux-amd64\tg++-12\tamd64\t{self.gxx}\tgcc-12\t{self.gxx}\t/usr/bin/x86_64-linux-gnu-g++-12\n"
                    "tool\tall\tcmake\tamd64\t3.25.1-1\tcmake\t3.25.1-1\t/usr/bin/cmake\n"
                    "tool\tzip\tzip\tamd64\t3.0-13\tzip\t3.0-13\t/usr/bin/zip\n")
        self.source = os.path.join(directory, "source.tar.gz")
        with open(self.source, "wb") as f:
            f.write(b"the source")

    def sbom(self, env=None):
        out = os.path.join(self.dir, "out.spdx.json")
        subprocess.run([sys.executable, sbom.__file__, "spdx", "--kind", "program", "--artifact", self.program,
                        "--record", self.record, "--buildinfo", self.buildinfo, "--source", self.source,
                        "--out", out], check=True, env=env)
        with open(out, "rb") as f:
            return f.read()

    def errors(self, document):
        return sbom.check_document(document, self.program, {self.name: self.record}, self.buildinfo,
                                   {None: ["all", "linux-amd64"]}, self.source)


def component(document, name):
    return next(p for p in document["packages"] if p["name"] == name)


class SbomAgainstLink(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.fixture = Fixture(self.tmp.name)
        self.document = json.loads(self.fixture.sbom())

    def tearDown(self):
        self.tmp.cleanup()

    def test_a_faithful_sbom_passes(self):
        self.assertEqual(self.fixture.errors(self.document), [])
        names = {(p["name"], p.get("versionInfo")) for p in self.document["packages"]}
        self.assertLessEqual({("libc6-dev", self.fixture.libc), ("libasio-dev", "1:1.22.1-1")}, names)
        libc = component(self.document, "libc6-dev")
        self.assertEqual(libc["externalRefs"][0]["referenceLocator"],
                         f"pkg:deb/debian/libc6-dev@{self.fixture.libc.replace('+', '%2B')}?arch=amd64&distro=debian-12")
        self.assertIn({"spdxElementId": f"SPDXRef-Program-{self.fixture.name}", "relationshipType": "STATIC_LINK",
                       "relatedSpdxElement": libc["SPDXID"]}, self.document["relationships"])

    def test_a_consumer_reads_what_the_program_links_what_built_it_and_its_source(self):
        # As a scanner reads it: from the package the document describes, along the relationships
        # as SPDX 2.3 defines them ("A STATIC_LINK B": A statically links to B; "A BUILD_TOOL_OF B":
        # A is used to build B; "A GENERATED_FROM B": A is generated from B), by name and version.
        doc = self.document
        by_id = {p["SPDXID"]: p for p in doc["packages"]}
        [top] = [r["relatedSpdxElement"] for r in doc["relationships"]
                 if r["spdxElementId"] == doc["SPDXID"] and r["relationshipType"] == "DESCRIBES"]

        def related(kind, forward=True):
            pairs = [(r["spdxElementId"], r["relatedSpdxElement"]) for r in doc["relationships"]
                     if r["relationshipType"] == kind]
            found = [by_id[b] for a, b in pairs if a == top] if forward else [by_id[a] for a, b in pairs if b == top]
            return {(p["name"], p["versionInfo"]) for p in found}, found

        links, linked = related("STATIC_LINK")
        self.assertEqual(links, {("libc6-dev", self.fixture.libc), ("libstdc++-12-dev", self.fixture.libstdcxx),
                                 ("libasio-dev", "1:1.22.1-1")})
        self.assertTrue(all(p["primaryPackagePurpose"] == "LIBRARY" for p in linked))
        # Nothing links the program: no relationship points the other way.
        self.assertEqual(related("STATIC_LINK", forward=False)[0], set())
        tools, _ = related("BUILD_TOOL_OF", forward=False)
        self.assertEqual(tools, {("g++-12", self.fixture.gxx), ("cmake", "3.25.1-1")})
        _, [source] = related("GENERATED_FROM")
        self.assertEqual(source["checksums"], [{"algorithm": "SHA256", "checksumValue": sbom.sha256(self.fixture.source)}])
        self.assertEqual(source["primaryPackagePurpose"], "SOURCE")

    def test_each_unfaithful_sbom_is_caught(self):
        def drop(doc, name):
            doc["packages"] = [p for p in doc["packages"] if p["name"] != name]

        program = f"SPDXRef-Program-{self.fixture.name}"

        def relink_extra(doc):
            extra = copy.deepcopy(component(doc, "libasio-dev"))
            extra["name"], extra["SPDXID"] = "libssl-dev", "SPDXRef-Package-libssl-dev-amd64"
            extra["externalRefs"][0]["referenceLocator"] = "pkg:deb/debian/libssl-dev@3.0?arch=amd64"
            doc["packages"].append(extra)
            doc["relationships"].append({"spdxElementId": program, "relationshipType": "STATIC_LINK",
                                         "relatedSpdxElement": extra["SPDXID"]})

        def reverse(doc, kind):
            for r in doc["relationships"]:
                if r["relationshipType"] == kind:
                    r["spdxElementId"], r["relatedSpdxElement"] = r["relatedSpdxElement"], r["spdxElementId"]

        def drop_relationships(doc, kind, name=None):
            ids = {p["SPDXID"] for p in doc["packages"] if name is None or p["name"] == name}
            doc["relationships"] = [r for r in doc["relationships"] if r["relationshipType"] != kind
                                    or not ids & {r["spdxElementId"], r["relatedSpdxElement"]}]

        cases = [
            ("the C library left out", lambda d: drop(d, "libc6-dev"), "libc6-dev (amd64)"),
            ("Asio left out", lambda d: drop(d, "libasio-dev"), "libasio-dev (all)"),
            ("an older C library", lambda d: component(d, "libc6-dev").update(versionInfo="2.36-8"), "version 2.36-8"),
            ("a purl of another version", lambda d: component(d, "libc6-dev")["externalRefs"][0].update(
                referenceLocator="pkg:deb/debian/libc6-dev@2.36-8?arch=amd64&distro=debian-12"), "libc6-dev has no purl"),
            ("a purl of another package", lambda d: component(d, "libasio-dev")["externalRefs"][0].update(
                referenceLocator="pkg:deb/debian/libboost-dev@1:1.22.1-1?arch=all&distro=debian-12"),
             "libasio-dev has no purl"),
            ("a library not linked", relink_extra, "libssl-dev (amd64) is in the SBOM but not in the link"),
            ("another program", lambda d: d["packages"][0].update(
                checksums=[{"algorithm": "SHA256", "checksumValue": "0" * 64}]), "sha256"),
            ("a licence with no exception id", lambda d: component(d, "libstdc++-12-dev").update(
                licenseDeclared="GPL-3.0-or-later WITH"), "exception"),
            ("an unknown licence", lambda d: component(d, "libc6-dev").update(
                licenseConcluded="LGPL-2.1+ AND ISC"), "'LGPL-2.1+'"),
            ("an undefined LicenseRef", lambda d: d.pop("hasExtractedLicensingInfos"), "LicenseRef-glibc-notices"),
            ("the libraries linking the program (the old way round)", lambda d: reverse(d, "STATIC_LINK"),
             "libc6-dev (amd64)"),
            ("a compiler left out", lambda d: drop_relationships(d, "BUILD_TOOL_OF", "g++-12"), "no build tool g++-12"),
            ("another compiler version", lambda d: component(d, "g++-12").update(versionInfo="12.2.0-14"),
             "no build tool g++-12"),
            ("the tools' relationship the wrong way round", lambda d: reverse(d, "BUILD_TOOL_OF"), "no build tool cmake"),
            ("no source archive", lambda d: drop_relationships(d, "GENERATED_FROM"), "not GENERATED_FROM"),
        ]
        for what, change, expected in cases:
            with self.subTest(what):
                document = copy.deepcopy(self.document)
                change(document)
                errors = self.fixture.errors(document)
                self.assertTrue(any(expected in e for e in errors), f"{what}: {errors}")

    def test_the_same_inputs_give_the_same_bytes(self):
        again = self.fixture.sbom(env=dict(os.environ, TZ="Pacific/Kiritimati", LC_ALL="C"))
        self.assertEqual(json.loads(again), self.document)
        self.assertEqual(again, self.fixture.sbom())
        self.assertEqual(self.document["creationInfo"]["created"], sbom.release_time().strftime("%Y-%m-%dT%H:%M:%SZ"))
        dated = json.loads(self.fixture.sbom(env=dict(os.environ, SOURCE_DATE_EPOCH="86400")))
        self.assertEqual(dated["creationInfo"]["created"], "1970-01-02T00:00:00Z")
        self.assertNotEqual(dated["documentNamespace"], self.document["documentNamespace"])


class CLibraryOfTheMachine(unittest.TestCase):
    def test_an_older_c_library_in_both_the_record_and_the_sbom_is_caught(self):
        # Faithful to its link, but the link took a C library older than this machine's: the
        # program lacks the machine's security updates.
        with tempfile.TemporaryDirectory() as tmp:
            fixture = Fixture(tmp, libc="2.36-8")
            document = json.loads(fixture.sbom())
            self.assertEqual(component(document, "libc6-dev")["versionInfo"], "2.36-8")
            errors = fixture.errors(document)
            self.assertEqual(len(errors), 1, errors)
            self.assertIn(f"C library 2.36-8, but this machine's libc6:amd64 is {version_of('libc6:amd64')}",
                          errors[0])


class ValidateDist(unittest.TestCase):
    """sbom.py validate over a dist/ and a build tree laid out as packaging/dist leaves them."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.fixture = Fixture(self.tmp.name)
        # The programs that are artifacts of their own, as validate knows them.
        self.artifacts = sbom.artifacts(sbom.project_version())
        self.programs = [a for a, (inside, _) in self.artifacts.items() if [n for _, n in inside] == [a]]
        self.dist = os.path.join(self.tmp.name, "dist")
        self.build = os.path.join(self.tmp.name, "build")
        os.mkdir(self.dist)
        first = self.programs[0]
        os.replace(self.fixture.program, os.path.join(self.dist, first))
        self.fixture.program = os.path.join(self.dist, first)
        record = os.path.join(self.build, self.artifacts[first][0][0][0])
        os.makedirs(os.path.dirname(record))
        os.replace(self.fixture.record, record)
        self.fixture.record = record
        names = sbom.artifact_names(sbom.project_version())
        os.replace(self.fixture.buildinfo, os.path.join(self.dist, names["buildinfo"]))
        self.fixture.buildinfo = os.path.join(self.dist, names["buildinfo"])
        with open(self.fixture.program + ".spdx.json", "wb") as f:
            f.write(self.fixture.sbom())

    def tearDown(self):
        self.tmp.cleanup()

    def validate(self):
        names = sorted(os.listdir(self.dist))
        with open(os.path.join(self.dist, "SHA256SUMS"), "w") as sums:
            subprocess.run(["sha256sum", *names], cwd=self.dist, check=True, stdout=sums)
        return subprocess.run([sys.executable, sbom.__file__, "validate", self.dist, self.build],
                              capture_output=True, text=True)

    def test_a_dist_whose_sboms_match_passes(self):
        run = self.validate()
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("1 SBOMs match their links", run.stderr)

    def test_an_artifact_without_its_sbom_fails(self):
        other = self.programs[1]
        with open(os.path.join(self.dist, other), "wb") as f:
            f.write(b"\x7fELF another program")
        run = self.validate()
        self.assertNotEqual(run.returncode, 0, run.stderr)
        self.assertIn(f"{other}: no {other}.spdx.json", run.stderr)


class BuildRecord(unittest.TestCase):
    def test_the_arm64_cross_compiler_needs_its_guard_and_is_named(self):
        # A build tree of the arm64 preset as CMake leaves it, with Debian's cross compiler (built
        # from gcc-12 12.2.0-14, without the fix for CVE-2023-4039).
        with tempfile.TemporaryDirectory() as tmp:
            tree = os.path.join(tmp, "linux-arm64-static")
            os.makedirs(os.path.join(tree, "CMakeFiles", "3.25.1"))
            with open(os.path.join(tree, "CMakeFiles", "3.25.1", "CMakeCXXCompiler.cmake"), "w") as f:
                f.write('set(CMAKE_CXX_COMPILER "/usr/bin/aarch64-linux-gnu-g++")\n')
            out = os.path.join(tmp, "buildinfo.txt")
            for flags, refused in [("-O3", True), ("-Werror=vla -O3", True), ("-Werror=vla -Werror=alloca", False)]:
                with self.subTest(flags):
                    with open(os.path.join(tree, "CMakeCache.txt"), "w") as f:
                        f.write(f"CMAKE_CXX_FLAGS:STRING={flags}\nCMAKE_COMMAND:INTERNAL=/usr/bin/cmake\n"
                                "CMAKE_MAKE_PROGRAM:FILEPATH=/usr/bin/ninja\n")
                    run = subprocess.run([sys.executable, sbom.__file__, "buildinfo", "--build", tmp, "--out", out],
                                         capture_output=True, text=True)
                    self.assertEqual(run.returncode != 0, refused, run.stderr)
                    if refused:
                        self.assertIn("without the fix for CVE-2023-4039", run.stderr)
                        continue
                    fields, tools = sbom.read_buildinfo(out)
                    cross = version_of("g++-12-aarch64-linux-gnu")
                    self.assertIn(("linux-arm64", "g++-12-aarch64-linux-gnu", "amd64", cross), [t[:4] for t in tools])
                    self.assertIn(f"g++-12-aarch64-linux-gnu {cross}, built from gcc-12 ", fields["compiler linux-arm64"])
                    self.assertIn("-Werror=vla -Werror=alloca", fields["flags linux-arm64"])


class MapInputs(unittest.TestCase):
    def test_only_archives_that_gave_a_member(self):
        map_text = ("Archive member included to satisfy reference by file (symbol)\n\n"
                    "/usr/lib/x86_64-linux-gnu/libc.a(printf.o)\n"
                    "                              main.o (printf)\n\n"
                    "Discarded input sections\n\n"
                    "LOAD /usr/lib/x86_64-linux-gnu/crt1.o\n"
                    "LOAD main.o\n"
                    "LOAD /usr/lib/x86_64-linux-gnu/libm.a\n"
                    "LOAD /usr/lib/x86_64-linux-gnu/libc.a\n"
                    "LOAD /usr/lib/x86_64-linux-gnu/libc.a\n")
        self.assertEqual(sbom.map_inputs(map_text),
                         ["/usr/lib/x86_64-linux-gnu/crt1.o", "main.o", "/usr/lib/x86_64-linux-gnu/libc.a"])


class CommitWithoutGit(unittest.TestCase):
    def test_the_commit_of_an_export_and_none_where_nothing_knows_it(self):
        # A tree without .git on a machine without git, as a source export is unpacked.
        with tempfile.TemporaryDirectory() as tree, mock.patch.object(sbom, "ROOT", tree), \
                mock.patch.dict(os.environ, {"PATH": tree}):
            os.environ.pop("PATH_ECHO_REVISION", None)
            self.assertIsNone(sbom.git_commit())
            os.mkdir(os.path.join(tree, "packaging"))
            revision = os.path.join(tree, "packaging", "revision")
            commit = "0123456789abcdef0123456789abcdef01234567"
            for text, expected in [("# comment\n" + commit + "\n", commit), ("# comment\n$Format:%H$\n", None)]:
                with open(revision, "w") as f:
                    f.write(text)
                self.assertEqual(sbom.git_commit(), expected, text)
            # packaging/dist's word, once read, is final: empty where it found none.
            os.environ["PATH_ECHO_REVISION"] = ""
            self.assertIsNone(sbom.git_commit())


class LicenceExpressions(unittest.TestCase):
    def test_expressions(self):
        refs = {"LicenseRef-glibc-notices"}
        valid = ["Apache-2.0", "GPL-3.0-or-later WITH GCC-exception-3.1", "NOASSERTION",
                 "LGPL-2.1-or-later AND BSD-3-Clause AND ISC AND LicenseRef-glibc-notices",
                 "(MIT OR BSD-2-Clause) AND (GPL-3.0-or-later WITH GCC-exception-3.1)"]
        invalid = ["", "AND MIT", "MIT AND", "MIT OR (BSD-2-Clause", "MIT)", "MIT BSD-2-Clause",
                   "GPL-3.0-or-later WITH MIT", "LicenseRef-unknown", "mit", "MIT WITH"]
        for expression in valid:
            with self.subTest(expression):
                self.assertIsNone(sbom.parse_licence(expression, refs))
        for expression in invalid:
            with self.subTest(expression):
                self.assertIsNotNone(sbom.parse_licence(expression, refs))


if __name__ == "__main__":
    unittest.main()
