#!/usr/bin/python3
"""What each release program is made of: its link's record, its SBOM, the release's notices.

  sbom.py record --map MAP --program FILE --arch ARCH --build-dir DIR [--header FILE]... --out FILE
      After a link: every file the linker took (the LOAD lines of its map; an archive only where a
      member of it was included), and each header-only library compiled in (--header), mapped to
      the Debian package and version it came from (dpkg -S, dpkg-query), written as FILE (tab-separated, with the program's sha256). Refuses, removing
      the program, a link that took anything from a cross toolchain's own tree (/usr/<triple>,
      /usr/lib/gcc-cross, packages named *-cross): a snapshot that Debian's security updates never
      reach.
  sbom.py spdx --artifact FILE --kind program|zip|image|source|deb [--record RECORD]...
               [--buildinfo FILE] [--source ARCHIVE] --out FILE
      The SPDX 2.3 JSON document of a release artifact: path-echo itself (version, licence, git
      commit), every Debian package linked or compiled into its program(s), with version, licence
      and purl (the program STATIC_LINKs each), the tools of the build's record that made it
      (BUILD_TOOL_OF), and the source archive it was made from (GENERATED_FROM). Its date is
      SOURCE_DATE_EPOCH, else the release's date in packaging/changelog, and its namespace is
      derived from its content: the same inputs give the same bytes.
  sbom.py buildinfo --build BUILD --out FILE
      The build's record: every tool that made the release's files (each preset's compilers,
      binutils, cmake, ninja; python, zip, tar, gzip, podman, dpkg-dev) by Debian package and
      version, and each program's compiler flags. Refuses an arm64 build by a compiler without
      the fix for CVE-2023-4039 that does not refuse dynamic stack allocation.
  sbom.py licences --record RECORD...
      The SPDX licence expression of everything in the programs of the records, path-echo's too.
  sbom.py notices --record RECORD... [--source ARCHIVE] --out FILE
      The third-party notices: each component, version, licence, where its source is (path-echo's:
      the source archive), whom to ask for it, and the full Debian copyright file of each.
  sbom.py validate DIST BUILD
      Checks every DIST/*.spdx.json against the records of the links that made the programs in
      BUILD/<preset>/: the same programs (sha256), nothing linked missing and nothing extra, equal
      versions, valid licence expressions, and the C library the machine has; every tool of
      DIST's build record, and the source archive, named; every file of DIST in SHA256SUMS.
"""

import argparse
import datetime
import hashlib
import json
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# The licence of each Debian source package that can be linked in, as an SPDX expression, from
# its Debian copyright file. glibc's file lists, besides LGPL-2.1-or-later, BSD, ISC and a handful
# of other permissive notices (DEC, CMU, Intel, Inner Net, IETF, Sun, Moshier): those are named by
# a reference to that file. Its GPL-2.0-or-later part covers the utilities, which are not linked.
# mingw-w64's runtime and winpthreads: ZPL-2.1 mostly, expat (MIT), BSD and ISC, and public
# domain and other permissive notices (gdtoa, Sun, Cygwin...), by reference too.
GCC_RUNTIME = "GPL-3.0-or-later WITH GCC-exception-3.1"
LICENCES = {
    "glibc": "LGPL-2.1-or-later AND BSD-3-Clause AND ISC AND LicenseRef-glibc-notices",
    "gcc-12": GCC_RUNTIME,
    "gcc-mingw-w64": GCC_RUNTIME,
    "asio": "BSL-1.0",
    "linux": "GPL-2.0-only WITH Linux-syscall-note",
    "mingw-w64": "ZPL-2.1 AND MIT AND BSD-3-Clause AND BSD-2-Clause AND ISC"
    " AND LicenseRef-mingw-w64-notices",
}
# Each LicenseRef: its name, and the package whose Debian copyright file holds its texts.
LICENCE_REFS = {
    "LicenseRef-glibc-notices": ("glibc's other permissive notices", "glibc"),
    "LicenseRef-mingw-w64-notices": ("mingw-w64's public domain and other permissive notices", "mingw-w64"),
}
# The SPDX licence and exception identifiers these documents may use.
SPDX_IDS = {"Apache-2.0", "GPL-2.0-only", "LGPL-2.1-or-later", "GPL-3.0-or-later", "BSD-3-Clause", "BSD-2-Clause",
            "ISC", "MIT", "ZPL-2.1", "BSL-1.0"}
SPDX_EXCEPTIONS = {"GCC-exception-3.1", "Linux-syscall-note"}

CROSS_TREES = ("/usr/aarch64-linux-gnu/", "/usr/lib/gcc-cross/")


def fail(message):
    print(f"sbom.py: {message}", file=sys.stderr)
    sys.exit(1)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


# --- the link's record ---------------------------------------------------------------------------

def map_inputs(map_text):
    """The files a GNU ld map says the linker took, in order (archives, objects, scripts): an
    archive only where a member of it went into the program (the map's first section names each
    such member as ARCHIVE(MEMBER)); the linker opens others (libm, libmvec, Windows import
    libraries) and takes nothing from them."""
    lines = map_text.splitlines()
    used = set()
    if lines and lines[0].startswith("Archive member included"):
        for line in lines[1:]:
            if line.startswith(("Discarded input sections", "Memory Configuration", "Allocating common")):
                break
            match = re.match(r"^(\S.*?\.a)\(", line)
            if match:
                used.add(os.path.normpath(match.group(1)))
    seen, files = set(), []
    for line in lines:
        if line.startswith("LOAD "):
            path = line[5:].strip()
            if path in seen or (path.endswith(".a") and os.path.normpath(path) not in used):
                continue
            seen.add(path)
            files.append(path)
    return files


def candidates(path):
    """The names under which dpkg may know a file: as written, normalised, its real path, and
    the other side of the merged /usr (dpkg lists some files under /lib)."""
    names = [os.path.normpath(path), os.path.realpath(path)]
    for name in list(names):
        if name.startswith(("/usr/lib/", "/usr/bin/", "/usr/sbin/")):
            names.append(name[4:])
        elif name.startswith(("/lib/", "/bin/", "/sbin/")):
            names.append("/usr" + name)
    return list(dict.fromkeys(names))


def dpkg_owners(paths):
    """{path: [package, ...]} for every path dpkg knows, in one dpkg -S call."""
    if not paths:
        return {}
    run = subprocess.run(["dpkg", "-S", *paths], capture_output=True, text=True)
    owners = {}
    for line in run.stdout.splitlines():
        if line.startswith("diversion "):
            continue
        packages, _, path = line.partition(": ")
        owners[path] = [p.strip() for p in packages.split(",")]
    return owners


def package_info(packages):
    """{package: (name, arch, version, source, source version)} from dpkg-query."""
    if not packages:
        return {}
    fmt = ("${binary:Package}\t${Package}\t${Architecture}\t${Version}\t${source:Package}\t${source:Version}"
           "\t${Built-Using}\n")
    run = subprocess.run(["dpkg-query", "-W", "-f", fmt, *sorted(packages)], capture_output=True, text=True)
    info = {}
    for line in run.stdout.splitlines():
        qualified, name, arch, version, source, source_version, built_using = line.split("\t")
        # MinGW-w64's GCC (source gcc-mingw-w64) is gcc-12's source, packaged again: its runtime's
        # code, and its security advisories, are gcc-12's, of the version it says it was built using.
        gcc = re.search(r"(?:^|, )(gcc-[0-9]+) \(= ([^)]+)\)", built_using)
        if source == "gcc-mingw-w64" and gcc:
            source, source_version = gcc.group(1), gcc.group(2)
        entry = (name, arch, version, source, source_version)
        info[qualified] = info[f"{name}:{arch}"] = entry
        info.setdefault(name, entry)
    return info


def choose(owners, arch):
    """Of the packages that share a file (Multi-Arch: same), the target architecture's."""
    for owner in owners:
        if owner.endswith(":" + arch):
            return owner
    return owners[0]


def record(args):
    with open(args.map, encoding="utf-8", errors="replace") as f:
        inputs = map_inputs(f.read())
    build_dir = os.path.realpath(args.build_dir)
    entries = [("input", path) for path in inputs] + [("header", path) for path in args.header]
    absolute = {}
    for kind, path in entries:
        absolute[path] = path if os.path.isabs(path) else os.path.join(build_dir, path)
    # Not files: what the linker made itself ("linker stubs", "dll stuff").
    entries = [(kind, path) for kind, path in entries if os.path.isfile(absolute[path])]
    owners = dpkg_owners(sorted({name for full in absolute.values() for name in candidates(full)}))
    owner_of = {}
    for path, full in absolute.items():
        for name in candidates(full):
            if name in owners:
                owner_of[path] = choose(owners[name], args.arch)
                break
    info = package_info(set(owner_of.values()))
    lines, refused = [], []
    for kind, path in entries:
        full = absolute[path]
        if os.path.realpath(full).startswith(build_dir + os.sep):
            fields = ("path-echo", "-", "-", "-", "-")
        elif path in owner_of and owner_of[path] in info:
            fields = info[owner_of[path]]
        else:
            fields = ("?", "-", "-", "-", "-")
        real = os.path.realpath(full)
        if real.startswith(CROSS_TREES) or fields[0].endswith("-cross"):
            refused.append(f"{real} ({fields[0]} {fields[2]})")
        lines.append("\t".join((kind, os.path.normpath(path), *fields)))
    if refused:
        os.remove(args.program)
        fail(f"refusing {args.program}, removed: it links the cross toolchain's own libraries, "
             f"which Debian's security updates do not reach: {', '.join(refused)}. Link Debian's "
             f"multiarch ones (cmake/aarch64-linux-gnu.cmake: libc6-dev:arm64, "
             f"libstdc++-12-dev:arm64, libgcc-12-dev:arm64).")
    text = ("# What the linker opened to make this program (its map), and each header-only library\n"
            "# compiled in, with the Debian package each came from (? where none is known).\n"
            "# kind\tfile\tpackage\tarchitecture\tversion\tsource\tsource version\n"
            f"program\t{os.path.basename(args.program)}\t{sha256(args.program)}\t{args.arch}\n"
            + "".join(line + "\n" for line in lines))
    with open(args.out + ".part", "w") as f:
        f.write(text)
    os.replace(args.out + ".part", args.out)


def tab_rows(path):
    """The fields of each line of a tab-separated file of ours (a record, a buildinfo), without
    its comments and blank lines."""
    with open(path) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            yield line.rstrip("\n").split("\t")


def read_record(path):
    """(program's sha256, its architecture, {(package, arch): (version, source, source version,
    [files])}) of a record; files of the build tree are the program's own and left out."""
    program, packages = None, {}
    for fields in tab_rows(path):
        if fields[0] == "program":
            program = (fields[2], fields[3])
            continue
        kind, file, name, arch, version, source, source_version = fields
        if name == "path-echo":
            continue
        if name == "?":
            fail(f"{path}: {file} comes from no Debian package: nothing can say what it is")
        entry = packages.setdefault((name, arch), (version, source, source_version, []))
        entry[3].append(file if kind == "input" else f"{file} (compiled in from its headers)")
    if program is None:
        fail(f"{path}: no program line")
    return program[0], program[1], packages


# --- SPDX ----------------------------------------------------------------------------------------

def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"^project\(path-echo VERSION ([0-9.]+)", f.read(), re.M).group(1)


def release_time():
    """SOURCE_DATE_EPOCH, else the date of packaging/changelog's first entry."""
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if epoch:
        return datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc)
    with open(os.path.join(ROOT, "packaging", "changelog")) as f:
        date = re.search(r"^ -- .*>  (.*)$", f.read(), re.M).group(1)
    return datetime.datetime.strptime(date, "%a, %d %b %Y %H:%M:%S %z").astimezone(datetime.timezone.utc)


def git_commit():
    """The commit the tree was built from, as packaging/lib.sh's source_revision says it:
    PATH_ECHO_REVISION where set (packaging/dist sets it, empty where it knows none), else the
    commit git archive wrote into packaging/revision, else git's word in a checkout, with "-dirty"
    for uncommitted changes; None where none of them knows (no git, or no .git)."""
    if "PATH_ECHO_REVISION" in os.environ:
        return os.environ["PATH_ECHO_REVISION"] or None
    try:
        with open(os.path.join(ROOT, "packaging", "revision")) as f:
            exported = [line.strip() for line in f if re.fullmatch(r"[0-9a-f]{40}", line.strip())]
    except FileNotFoundError:
        exported = []
    if exported:
        return exported[-1]
    try:
        run = subprocess.run(["git", "-C", ROOT, "rev-parse", "HEAD"], capture_output=True, text=True)
        if run.returncode != 0:
            return None
        dirty = subprocess.run(["git", "-C", ROOT, "diff", "--quiet", "HEAD", "--"]).returncode != 0
    except FileNotFoundError:  # no git on this machine
        return None
    return run.stdout.strip() + ("-dirty" if dirty else "")


def purl(name, version, arch):
    quoted = re.sub(r"[^A-Za-z0-9.~_:-]", lambda m: "%%%02X" % ord(m.group(0)), version)
    return f"pkg:deb/debian/{name}@{quoted}?arch={arch}&distro=debian-12"


def spdx_id(*parts):
    return "SPDXRef-" + re.sub(r"[^A-Za-z0-9.-]", "-", "-".join(parts))


def copyright_file(source, packages):
    """The Debian copyright file of a binary package built from source package `source`."""
    for (name, _), (_, src, _, _) in sorted(packages.items()):
        if src == source:
            with open(f"/usr/share/doc/{name}/copyright", encoding="utf-8", errors="replace") as f:
                return f.read()
    return None


def release_url():
    """Where the release's files are published (packaging/lib.sh: release_url), or None."""
    return os.environ.get("PATH_ECHO_RELEASE_URL") or None


def source_offer():
    """Whom to ask for the source (packaging/lib.sh: source_offer), or None."""
    return os.environ.get("PATH_ECHO_SOURCE_OFFER") or None


def download_location(name):
    url = release_url()
    return f"{url.rstrip('/')}/{name}" if url else "NOASSERTION"


def package_version():
    """The Debian package's version, with its revision: the first entry of packaging/changelog."""
    with open(os.path.join(ROOT, "packaging", "changelog")) as f:
        return re.match(r"^path-echo \(([^)]+)\)", f.readline()).group(1)


def artifact_names(version):
    """The release's files, by what they are."""
    prefix = f"path-echo-{version}"
    return {
        "deb": f"path-echo_{package_version()}_{machine_architecture()}.deb",
        "linux-amd64": f"{prefix}-linux-amd64",
        "linux-arm64": f"{prefix}-linux-arm64",
        "windows-amd64": f"{prefix}-windows-amd64.exe",
        "zip": f"{prefix}-windows-amd64.zip",
        "image": f"{prefix}-oci-image.tar",
        "source": f"{prefix}.tar.gz",
        "notices": f"{prefix}-notices.txt",
        "buildinfo": f"{prefix}-buildinfo.txt",
    }


def program_package(name, version, digest, commit):
    package = {
        "name": name,
        "SPDXID": spdx_id("Program", name),
        "versionInfo": version,
        "supplier": "Organization: path-echo maintainers",
        # Where its source is: the release's source archive.
        "downloadLocation": download_location(artifact_names(version)["source"]),
        "filesAnalyzed": False,
        "checksums": [{"algorithm": "SHA256", "checksumValue": digest}],
        "licenseConcluded": "NOASSERTION",
        "licenseDeclared": "Apache-2.0",
        "copyrightText": "2026 path-echo maintainers",
        "primaryPackagePurpose": "APPLICATION",
    }
    package["sourceInfo"] = (f"built from path-echo {version}, git commit {commit}" if commit
                             else f"built from path-echo {version} (no commit known: no git checkout or export)")
    return package


# --- the build's record --------------------------------------------------------------------------

def cmake_cache(build_dir):
    values = {}
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        for line in f:
            match = re.match(r"^([A-Za-z_0-9]+):[A-Z]+=(.*)$", line.rstrip("\n"))
            if match:
                values[match.group(1)] = match.group(2)
    return values


def cmake_compiler(build_dir, language):
    """The compiler CMake found for a language (CMakeFiles/VERSION/CMake<LANG>Compiler.cmake), or None."""
    import glob
    for path in sorted(glob.glob(os.path.join(build_dir, "CMakeFiles", "*", f"CMake{language}Compiler.cmake"))):
        with open(path) as f:
            match = re.search(rf'^set\(CMAKE_{language}_COMPILER "([^"]+)"\)', f.read(), re.M)
        if match:
            return match.group(1)
    return None


def program_file(name):
    """The real path of a program named by path or looked up in PATH, or None."""
    import shutil
    path = name if os.path.isabs(name) else shutil.which(name)
    return os.path.realpath(path) if path and os.path.exists(path) else None


def compiler_files(compiler):
    """The driver and every program it runs to compile and link C++: cc1plus, as, collect2, ld."""
    files = [program_file(compiler)]
    for prog in ("cc1plus", "as", "collect2", "ld"):
        run = subprocess.run([compiler, f"-print-prog-name={prog}"], capture_output=True, text=True)
        files.append(program_file(run.stdout.strip()))
    return [f for f in files if f]


# Which build tree each program comes from.
PRESETS = {"linux-amd64": "linux-amd64-static", "linux-arm64": "linux-arm64-static", "windows-amd64": "windows",
           "deb": "release"}
# gcc-12's first Debian 12 version with the fix for CVE-2023-4039 (stack protection does not guard
# dynamic stack allocations on AArch64).
CVE_2023_4039_FIXED = "12.2.0-14+deb12u1"


def buildinfo(args):
    """The tools that made the release's files, by Debian package and version, with the flags of
    each program's build: dist/path-echo-VERSION-buildinfo.txt, read by the SBOMs (spdx --buildinfo)."""
    version = project_version()
    uses = []  # (for what, file)
    notes = []
    for target, preset in PRESETS.items():
        directory = os.path.join(args.build, preset)
        if not os.path.exists(os.path.join(directory, "CMakeCache.txt")):
            continue
        cache = cmake_cache(directory)
        uses += [(target, f) for f in compiler_files(cmake_compiler(directory, "CXX"))]
        if cmake_compiler(directory, "RC"):
            uses.append((target, program_file(cmake_compiler(directory, "RC"))))
        uses += [("all", program_file(cache["CMAKE_COMMAND"])), ("all", program_file(cache["CMAKE_MAKE_PROGRAM"]))]
        flags = " ".join(f for f in (cache.get("CMAKE_CXX_FLAGS", ""), cache.get("CMAKE_CXX_FLAGS_RELEASE", "")) if f)
        notes.append(("flags", target, flags))
    uses += [("all", program_file("/usr/bin/python3")), ("zip", program_file("zip")),
             ("image", program_file("podman")), ("image", program_file("tar")),
             ("source", program_file("tar")), ("source", program_file("gzip")),
             ("deb", program_file("dpkg-shlibdeps")), ("deb", program_file("gzip"))]
    uses = [(what, f) for what, f in uses if f]
    owners = dpkg_owners(sorted({name for _, f in uses for name in candidates(f)}))
    owner_of = {}
    for _, f in uses:
        for name in candidates(f):
            if name in owners:
                owner_of[f] = owners[name][0]
                break
    info = package_info(set(owner_of.values()))
    rows = {}
    for what, f in uses:
        if f not in owner_of:
            fail(f"{f} comes from no Debian package: nothing can say which version built the release")
        name, arch, pkg_version, source, source_version = info[owner_of[f]]
        rows.setdefault((what, name, arch, pkg_version, source, source_version), set()).add(f)
    # The arm64 compiler: gcc-12 of which version, and whether it has the fix for CVE-2023-4039.
    for (what, name, _, pkg_version, _, _), _files in rows.items():
        if what != "linux-arm64" or not name.startswith("g++-"):
            continue
        built = subprocess.run(["dpkg-query", "-W", "-f", "${Built-Using}", name], capture_output=True,
                               text=True).stdout
        gcc = re.search(r"gcc-12 \(= ([^)]+)\)", built)
        gcc_version = gcc.group(1) if gcc else "?"
        fixed = gcc is not None and subprocess.run(
            ["dpkg", "--compare-versions", gcc_version, "ge", CVE_2023_4039_FIXED]).returncode == 0
        flags = dict((t, f) for _, t, f in notes).get("linux-arm64", "")
        guarded = all(flag in flags.split() for flag in ("-Werror=vla", "-Werror=alloca"))
        if not fixed and not guarded:
            fail(f"the arm64 compiler {name} {pkg_version} is built from gcc-12 {gcc_version}, without the fix for "
                 "CVE-2023-4039, and the arm64 build does not refuse dynamic stack allocation "
                 "(-Werror=vla -Werror=alloca): cmake/aarch64-linux-gnu.cmake")
        notes.append(("compiler", "linux-arm64",
                      f"{name} {pkg_version}, built from gcc-12 {gcc_version}: "
                      + ("has the fix for CVE-2023-4039" if fixed else
                         f"without the fix for CVE-2023-4039 (in gcc-12 {CVE_2023_4039_FIXED}); the build "
                         "refuses every variable-length array and alloca (-Werror=vla -Werror=alloca), "
                         "the dynamic stack allocations whose stack protection that fault weakens")))
    epoch = os.environ.get("SOURCE_DATE_EPOCH") or str(int(release_time().timestamp()))
    lines = [f"# path-echo {version}: how this release was built. Each tool that made its files, by",
             "# Debian package and exact version, and for what (all: every program; zip, image, source:",
             "# those archives), then each program's compiler flags. Rebuild it with these versions",
             "# installed: ./dev dist (see doc/releasing.md).",
             f"version\t{version}",
             f"commit\t{git_commit() or ''}",
             f"source-date-epoch\t{epoch}",
             f"build-architecture\t{machine_architecture()}",
             f"release-url\t{release_url() or ''}",
             f"source-offer\t{source_offer() or ''}",
             "# tool\tfor\tpackage\tarchitecture\tversion\tsource\tsource version\tfiles"]
    for key in sorted(rows):
        lines.append("\t".join(("tool", *key, " ".join(sorted(rows[key])))))
    for kind, target, text in notes:
        lines.append(f"{kind}\t{target}\t{text}")
    write(args.out, "\n".join(lines) + "\n")


def machine_architecture():
    return subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()


def read_buildinfo(path):
    """{field: value} and [(for what, package, arch, version, source, source version, files)]."""
    fields, tools = {}, []
    for parts in tab_rows(path):
        if parts[0] == "tool":
            tools.append(tuple(parts[1:8]))
        elif len(parts) == 2:
            fields[parts[0]] = parts[1]
        else:
            fields[f"{parts[0]} {parts[1]}"] = parts[2]
    return fields, tools


def tool_package(name, arch, version, files, comment=None):
    package = {
        "name": name, "SPDXID": spdx_id("Tool", name, arch), "versionInfo": version,
        "supplier": "Organization: Debian", "downloadLocation": "NOASSERTION", "filesAnalyzed": False,
        "licenseConcluded": "NOASSERTION", "licenseDeclared": "NOASSERTION", "copyrightText": "NOASSERTION",
        "comment": "Used: " + files + (f". {comment}" if comment else ""),
        "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                          "referenceLocator": purl(name, version, arch)}],
        "primaryPackagePurpose": "APPLICATION",
    }
    return package


def artifact_package(artifact, version, digest, purpose, commit=None):
    package = {
        "name": artifact, "SPDXID": spdx_id("Artifact", artifact), "versionInfo": version,
        "supplier": "Organization: path-echo maintainers", "downloadLocation": download_location(artifact),
        "filesAnalyzed": False, "checksums": [{"algorithm": "SHA256", "checksumValue": digest}],
        "licenseConcluded": "NOASSERTION", "licenseDeclared": "Apache-2.0",
        "copyrightText": "2026 path-echo maintainers", "primaryPackagePurpose": purpose,
    }
    if purpose == "SOURCE":
        package["sourceInfo"] = (f"path-echo {version} at git commit {commit}" if commit
                                 else f"path-echo {version} (no commit known)")
    return package


def spdx(args):
    version = project_version()
    names = artifact_names(version)
    artifact = os.path.basename(args.artifact)
    digest = sha256(args.artifact)
    commit = git_commit()
    records = [read_record(path) for path in args.record]
    packages, relationships, components, tools = [], [], {}, {}
    # What each program's build is called in the build's record.
    targets = {}
    if args.kind == "program":
        [(program_digest, arch, linked)] = records
        if program_digest != digest:
            fail(f"{args.artifact} is not the program its record {args.record[0]} describes")
        top = program_package(artifact, version, digest, commit)
        packages.append(top)
        programs = [(top["SPDXID"], linked)]
        targets[top["SPDXID"]] = next(t for t, n in names.items() if n == artifact)
        own_tools = ["all"]
    else:
        purpose = {"zip": "ARCHIVE", "image": "CONTAINER", "source": "SOURCE", "deb": "INSTALL"}[args.kind]
        top = artifact_package(artifact, version, digest, purpose, commit)
        packages.append(top)
        programs = []
        for program_digest, arch, linked in records:
            name = {"zip": "path-echo.exe", "deb": "/usr/bin/path-echo"}.get(args.kind, f"path-echo (linux/{arch})")
            if args.kind == "deb":
                # The program as the package holds it: stripped by CPack after the link recorded.
                program_digest = deb_program_digest(args.artifact)
            inner = program_package(name, version, program_digest, commit)
            inner["SPDXID"] = spdx_id("Program", name)
            packages.append(inner)
            relationships.append((top["SPDXID"], "CONTAINS", inner["SPDXID"]))
            programs.append((inner["SPDXID"], linked))
            targets[inner["SPDXID"]] = {"zip": "windows-amd64", "deb": "deb"}.get(args.kind, f"linux-{arch}")
        own_tools = {"zip": ["all", "zip"], "image": ["all", "image"], "source": ["source"], "deb": ["all"]}[args.kind]
    # Each program was made from the release's source archive.
    if args.source and programs:
        source_name = os.path.basename(args.source)
        source = artifact_package(source_name, version, sha256(args.source), "SOURCE", commit)
        source["SPDXID"] = spdx_id("Source", source_name)
        packages.append(source)
        for program_id, _ in programs:
            relationships.append((program_id, "GENERATED_FROM", source["SPDXID"]))
    for program_id, linked in programs:
        for (name, arch), (version_, source, source_version, files) in sorted(linked.items()):
            key = (name, arch, version_)
            if key not in components:
                if source not in LICENCES:
                    fail(f"no licence known for Debian source package {source} ({name}): add it to LICENCES")
                components[key] = {
                    "name": name,
                    "SPDXID": spdx_id("Package", name, arch),
                    "versionInfo": version_,
                    "supplier": "Organization: Debian",
                    "downloadLocation": "NOASSERTION",
                    "filesAnalyzed": False,
                    "sourceInfo": f"Debian source package {source} {source_version}",
                    "licenseConcluded": LICENCES[source],
                    "licenseDeclared": LICENCES[source],
                    "copyrightText": "NOASSERTION",
                    "comment": "Taken from: " + ", ".join(sorted(set(files))),
                    "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                                      "referenceLocator": purl(name, version_, arch)}],
                    "primaryPackagePurpose": "LIBRARY",
                }
            # SPDX 2.3: "A STATIC_LINK B: A statically links to B" (myapp statically links to zlib.a);
            # the Debian package's program also links shared libraries, found at run time.
            shared = [f for f in files if re.search(r"\.so(\.[0-9]+)*$", f)]
            if len(shared) < len(files):
                relationships.append((program_id, "STATIC_LINK", components[key]["SPDXID"]))
            if shared:
                relationships.append((program_id, "DYNAMIC_LINK", components[key]["SPDXID"]))
    # The tools that made each program, and the artifact around them (the build's record).
    if args.buildinfo:
        fields, rows = read_buildinfo(args.buildinfo)
        uses = [(top["SPDXID"], what) for what in own_tools]
        uses += [(program_id, targets[program_id]) for program_id, _ in programs]
        for made, what in uses:
            for for_, name, arch, version_, _, _, files in rows:
                if for_ != what:
                    continue
                comment = fields.get("compiler linux-arm64") if what == "linux-arm64" and name.startswith("g++-") else None
                key = (name, arch, version_)
                if key not in tools:
                    tools[key] = tool_package(name, arch, version_, files, comment)
                relationships.append((tools[key]["SPDXID"], "BUILD_TOOL_OF", made))
    packages += [components[key] for key in sorted(components)]
    packages += [tools[key] for key in sorted(tools)]
    all_linked = {k: v for _, _, linked in records for k, v in linked.items()}
    refs = sorted({ref for p in packages for ref in re.findall(r"LicenseRef-[A-Za-z0-9.-]+", p["licenseDeclared"])})
    extracted = []
    for ref in refs:
        name, source = LICENCE_REFS[ref]
        extracted.append({"licenseId": ref, "name": name,
                          "extractedText": copyright_file(source, all_linked) or "NOASSERTION",
                          "comment": f"The whole Debian copyright file of {source}: the texts are there."})
    document = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": f"{artifact} {version}",
        "documentNamespace": "",
        "creationInfo": {
            "created": release_time().strftime("%Y-%m-%dT%H:%M:%SZ"),
            "creators": ["Organization: path-echo maintainers", f"Tool: path-echo-sbom.py-{version}"],
        },
        "packages": packages,
        "relationships": [{"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                           "relatedSpdxElement": top["SPDXID"]}]
        + [{"spdxElementId": a, "relationshipType": t, "relatedSpdxElement": b}
           for a, t, b in dict.fromkeys(relationships)],
    }
    if extracted:
        document["hasExtractedLicensingInfos"] = extracted
    # Unique for each different content, the same for the same: a digest of the document itself.
    body = json.dumps(document, sort_keys=True).encode()
    document["documentNamespace"] = (f"https://spdx.org/spdxdocs/{artifact}-{version}-"
                                     f"{hashlib.sha256(body).hexdigest()[:32]}")
    write(args.out, json.dumps(document, indent=2, ensure_ascii=False) + "\n")


def deb_program_digest(deb):
    data = subprocess.run(f"dpkg-deb --fsys-tarfile '{deb}' | tar -xO ./usr/bin/path-echo", shell=True,
                          capture_output=True, check=True).stdout
    return hashlib.sha256(data).hexdigest()


def licence_expression(args):
    """The licences of everything in the programs of the records, with path-echo's own, as one SPDX
    expression (the image's org.opencontainers.image.licenses)."""
    parts = ["Apache-2.0"]
    for path in args.record:
        for (_, (_, source, _, _)) in sorted(read_record(path)[2].items()):
            for part in LICENCES[source].split(" AND "):
                if part not in parts:
                    parts.append(part)
    print(" AND ".join(parts))


def write(path, text):
    with open(path + ".part", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(path + ".part", path)


# --- notices -------------------------------------------------------------------------------------

def snapshot_url(source, version):
    return f"https://snapshot.debian.org/package/{source}/{version.replace('+', '%2B').replace(':', '%3A')}/"


def notices(args):
    version = project_version()
    commit = git_commit()
    source_name = artifact_names(version)["source"]
    source_line = f"    the release as {source_name}" + (f" ({download_location(source_name)})" if release_url() else "")
    if args.source:
        source_line += f",\n    sha256 {sha256(args.source)}"
    offer = source_offer()
    sources = {}
    for path in args.record:
        _, arch, linked = read_record(path)
        for (name, pkg_arch), (pkg_version, source, source_version, files) in linked.items():
            entry = sources.setdefault((source, source_version), {"binaries": set(), "programs": set()})
            entry["binaries"].add(f"{name} {pkg_version} ({pkg_arch})")
            entry["programs"].add(os.path.basename(os.path.dirname(os.path.abspath(path))))
    all_linked = {k: v for path in args.record for k, v in read_record(path)[2].items()}
    out = [f"path-echo {version}: third-party notices", "",
           "path-echo is licensed under the Apache License, Version 2.0 (the file LICENSE).",
           f"These programs were built from its source at git commit {commit or '(unknown)'}: the",
           f"release's source archive, {source_name}.", "",
           "Its release programs are statically linked: each carries, besides path-echo's own code,",
           "the components below, taken as built by Debian 12. For each: the Debian packages and",
           "exact versions linked in, the licence (an SPDX expression), and where the corresponding",
           "source is. The Debian copyright file of each, with every licence text it names, follows.",
           "Each artifact's SBOM (<artifact>.spdx.json) says which of them it holds.", ""]
    for (source, source_version), entry in sorted(sources.items()):
        out += [f"* {source} {source_version}",
                f"  Linked in: {'; '.join(sorted(entry['binaries']))}",
                f"  Into: {', '.join(sorted(entry['programs']))} (build presets)",
                f"  Licence: {LICENCES.get(source, 'unknown')}",
                f"  Source: Debian source package {source}, version {source_version}:",
                f"    apt-get source {source}={source_version}",
                f"    {snapshot_url(source, source_version)}", ""]
    out += ["The GNU C Library (glibc) and static linking",
            "--------------------------------------------",
            "glibc is under the GNU Lesser General Public License, version 2.1 or later, which lets a",
            "program be linked with it statically on condition that its users can get the library's",
            "source and can relink the program with a changed library. path-echo does this as",
            "Debian-based distributors do:",
            "  - the complete corresponding source of the exact glibc (and GCC runtime) versions",
            "    above is published by Debian, at the addresses above, for as long as the snapshot",
            "    archive keeps them; and the path-echo maintainers will, on request, for at least",
            "    three years after this release, provide the same source themselves: ask",
            f"    {offer or '(nobody named yet: this build is no release)'};",
            "  - path-echo's own source, the whole of the rest of each program, is published with",
            source_line + ",",
            f"    from git commit {commit or '(unknown)'}, under Apache-2.0, with the build that",
            "    links it (CMakePresets.json: linux-amd64-static, linux-arm64-static, windows). The",
            "    build is reproducible: install the changed library in place of Debian's (libc6-dev for",
            "    amd64, libc6-dev:arm64 for arm64) and run `cmake --preset linux-arm64-static && cmake",
            "    --build --preset linux-arm64-static` (or the amd64 preset) to relink the program with it.",
            "",
            "The Debian copyright file of each component follows, then the full texts of the",
            "LGPL 2.1 and the GPL 3 (which those files cite from /usr/share/common-licenses, a",
            "directory that a machine running these programs may not have); the GCC Runtime Library",
            "Exception is in GCC's copyright file.", ""]
    for (source, source_version) in sorted(sources):
        text = copyright_file(source, all_linked)
        out += ["=" * 100, f"{source} {source_version}: Debian's copyright file", "=" * 100, "",
                text.rstrip("\n") if text else "(not found)", ""]
    for licence in ("LGPL-2.1", "GPL-3"):
        with open(f"/usr/share/common-licenses/{licence}", encoding="utf-8") as f:
            out += ["=" * 100, f"{licence}: the full text (Debian's /usr/share/common-licenses/{licence})",
                    "=" * 100, "", f.read().rstrip("\n"), ""]
    write(args.out, "\n".join(out))


# --- validation ----------------------------------------------------------------------------------

def parse_licence(expression, refs):
    """Checks an SPDX licence expression over SPDX_IDS, SPDX_EXCEPTIONS and the document's own
    LicenseRefs: ids joined by AND and OR, a WITH exception after an id, parentheses. Returns an
    error, or None."""
    if expression in ("NOASSERTION", "NONE"):
        return None
    tokens = re.findall(r"\(|\)|[^\s()]+", expression)
    pos = 0

    def peek():
        return tokens[pos] if pos < len(tokens) else None

    def take():
        nonlocal pos
        pos += 1
        return tokens[pos - 1]

    def term():
        token = peek()
        if token == "(":
            take()
            error = disjunction()
            if error:
                return error
            if peek() != ")":
                return f"no ')' to close '(' in '{expression}'"
            take()
            return None
        if token is None or token in ("AND", "OR", "WITH", ")"):
            return f"a licence expected at '{token}' in '{expression}'"
        take()
        if token not in SPDX_IDS and token not in refs:
            return f"'{token}' is no licence identifier known here (nor a LicenseRef of the document)"
        if peek() == "WITH":
            take()
            exception = peek()
            if exception not in SPDX_EXCEPTIONS:
                return f"'{exception}' is no licence exception identifier known here"
            take()
        return None

    def conjunction():
        error = term()
        while not error and peek() == "AND":
            take()
            error = term()
        return error

    def disjunction():
        error = conjunction()
        while not error and peek() == "OR":
            take()
            error = conjunction()
        return error

    error = disjunction()
    if not error and pos != len(tokens):
        error = f"'{tokens[pos]}' left over in '{expression}'"
    return error


# The records that each artifact's programs come from: (path in the build tree, SBOM name of the
# program within the artifact).
# And the tools of the build's record that made it: {package name: [for what]} (None: the artifact's
# own package).
def artifacts(version):
    n = artifact_names(version)
    amd64 = "linux-amd64-static/path-echo.link-inputs"
    arm64 = "linux-arm64-static/path-echo.link-inputs"
    exe = "windows/path-echo.exe.link-inputs"
    return {
        n["linux-amd64"]: ([(amd64, n["linux-amd64"])], {None: ["all", "linux-amd64"]}),
        n["linux-arm64"]: ([(arm64, n["linux-arm64"])], {None: ["all", "linux-arm64"]}),
        n["windows-amd64"]: ([(exe, n["windows-amd64"])], {None: ["all", "windows-amd64"]}),
        n["zip"]: ([(exe, "path-echo.exe")], {None: ["all", "zip"], "path-echo.exe": ["windows-amd64"]}),
        n["image"]: ([(amd64, "path-echo (linux/amd64)"), (arm64, "path-echo (linux/arm64)")],
                     {None: ["all", "image"], "path-echo (linux/amd64)": ["linux-amd64"],
                      "path-echo (linux/arm64)": ["linux-arm64"]}),
        n["source"]: ([], {None: ["source"]}),
        # Its program is checked against its Depends and run by packaging/check deb and debian.
        n["deb"]: ([], {None: ["all"], "/usr/bin/path-echo": ["deb"]}),
    }


def programs_inside(artifact_path):
    """{program name: sha256} of the programs inside a zip or an OCI image archive, named as
    in artifacts(); {} for a program itself."""
    import io
    import tarfile
    import zipfile
    if artifact_path.endswith(".zip"):
        with zipfile.ZipFile(artifact_path) as z:
            return {"path-echo.exe": hashlib.sha256(z.read("path-echo.exe")).hexdigest()}
    if not artifact_path.endswith(".tar"):
        return {}
    found = {}
    with tarfile.open(artifact_path) as archive:
        def blob(digest):
            return archive.extractfile("blobs/" + digest.replace(":", "/")).read()

        def walk(descriptors, platform):
            for d in descriptors:
                if "index" in d["mediaType"]:
                    walk(json.loads(blob(d["digest"]))["manifests"], platform)
                elif "manifest" in d["mediaType"]:
                    arch = d.get("platform", {}).get("architecture", platform)
                    for layer in json.loads(blob(d["digest"]))["layers"]:
                        with tarfile.open(fileobj=io.BytesIO(blob(layer["digest"]))) as files:
                            for member in files.getmembers():
                                if member.name.lstrip("./") == "path-echo":
                                    data = files.extractfile(member).read()
                                    found[f"path-echo (linux/{arch})"] = hashlib.sha256(data).hexdigest()
        walk(json.loads(archive.extractfile("index.json").read())["manifests"], None)
    return found


def machine_version(package):
    run = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", package], capture_output=True, text=True)
    return run.stdout.strip() if run.returncode == 0 else None


def check_document(document, artifact_path, records, buildinfo=None, built_by=None, source=None):
    """The errors of one SBOM, against its artifact and the records {program name: record path};
    with the build's record (buildinfo), against the tools it names for each package ({package name
    or None for the artifact: [for what]}); with the source archive, that each program says it was
    made from it."""
    errors = []
    for field in ("spdxVersion", "dataLicense", "SPDXID", "name", "documentNamespace", "creationInfo", "packages"):
        if field not in document:
            errors.append(f"no {field}")
    if errors:
        return errors
    if document["spdxVersion"] != "SPDX-2.3" or document["dataLicense"] != "CC0-1.0":
        errors.append("not an SPDX-2.3 document under CC0-1.0")
    if not re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", document["creationInfo"].get("created", "")):
        errors.append("creationInfo.created is not a UTC time")
    refs = {e["licenseId"] for e in document.get("hasExtractedLicensingInfos", [])}
    by_id = {p["SPDXID"]: p for p in document["packages"]}
    by_name = {p["name"]: p for p in document["packages"]}
    for package in document["packages"]:
        for field in ("licenseConcluded", "licenseDeclared"):
            error = parse_licence(package.get(field, ""), refs)
            if error:
                errors.append(f"{package['name']}: {field}: {error}")
    described = [r["relatedSpdxElement"] for r in document.get("relationships", [])
                 if r["spdxElementId"] == "SPDXRef-DOCUMENT" and r["relationshipType"] == "DESCRIBES"]
    if len(described) != 1 or described[0] not in by_id:
        return errors + ["does not describe exactly one package"]
    top = by_id[described[0]]
    digest = sha256(artifact_path)
    if {"algorithm": "SHA256", "checksumValue": digest} not in top.get("checksums", []):
        errors.append(f"its artifact's sha256 is not {digest}, that of {artifact_path}")
    # The programs really inside a zip or an image are those the records describe.
    inside = programs_inside(artifact_path)
    for program_name, record_path in records.items():
        if inside and inside.get(program_name) != read_record(record_path)[0]:
            errors.append(f"{program_name} inside {artifact_path} is not the program of {record_path}")
    # Read as SPDX 2.3 defines it: "A STATIC_LINK B" is "A statically links to B".
    links, relations = {}, set()
    for r in document.get("relationships", []):
        relations.add((r["spdxElementId"], r["relationshipType"], r["relatedSpdxElement"]))
        if r["relationshipType"] == "STATIC_LINK":
            links.setdefault(r["spdxElementId"], set()).add(r["relatedSpdxElement"])
    if buildinfo:
        _, rows = read_buildinfo(buildinfo)
        for built_name, whats in (built_by or {}).items():
            built = top if built_name is None else by_name.get(built_name)
            if built is None:
                continue
            for for_, name, arch, version, _, _, _ in rows:
                if for_ not in whats:
                    continue
                tool = next((p for p in document["packages"] if p["name"] == name and p.get("versionInfo") == version
                             and (p["SPDXID"], "BUILD_TOOL_OF", built["SPDXID"]) in relations), None)
                if tool is None:
                    errors.append(f"{built['name']}: no build tool {name} {version} ({for_}) BUILD_TOOL_OF it")
    if source:
        digest_ = sha256(source)
        for program_name in records:
            program = by_name.get(program_name)
            if program and not any(
                    (program["SPDXID"], "GENERATED_FROM", p["SPDXID"]) in relations
                    and {"algorithm": "SHA256", "checksumValue": digest_} in p.get("checksums", [])
                    for p in document["packages"]):
                errors.append(f"{program_name}: not GENERATED_FROM the source archive {os.path.basename(source)}")
    for program_name, record_path in records.items():
        program = by_name.get(program_name)
        if program is None:
            errors.append(f"no package {program_name}")
            continue
        program_digest, arch, linked = read_record(record_path)
        if {"algorithm": "SHA256", "checksumValue": program_digest} not in program.get("checksums", []):
            errors.append(f"{program_name}: not the program of {record_path} (sha256 {program_digest})")
        named = {}
        for component_id in links.get(program["SPDXID"], set()):
            component = by_id.get(component_id)
            if component is None:
                errors.append(f"{program_name}: STATIC_LINK to {component_id}, which is no package")
                continue
            purls = [ref["referenceLocator"] for ref in component.get("externalRefs", [])
                     if ref.get("referenceType") == "purl"]
            arch_ = re.search(r"[?&]arch=([^&]+)", purls[0]).group(1) if purls else "?"
            named[(component["name"], arch_)] = component
        for (name, pkg_arch), (version, source, _, files) in sorted(linked.items()):
            component = named.get((name, pkg_arch))
            if component is None:
                errors.append(f"{program_name}: {name} ({pkg_arch}) {version} is linked in "
                              f"({', '.join(files)}) but not in the SBOM")
                continue
            if component.get("versionInfo") != version:
                errors.append(f"{program_name}: {name} is version {component.get('versionInfo')} in the "
                              f"SBOM, {version} in the link")
            if purl(name, version, pkg_arch) not in [r["referenceLocator"] for r in component.get("externalRefs", [])]:
                errors.append(f"{program_name}: {name} has no purl {purl(name, version, pkg_arch)}")
            if component.get("licenseDeclared") != LICENCES.get(source):
                errors.append(f"{program_name}: {name}'s licence is not {LICENCES.get(source)}")
        for name, pkg_arch in sorted(set(named) - set(linked)):
            errors.append(f"{program_name}: {name} ({pkg_arch}) is in the SBOM but not in the link")
        # The C library is the one this machine has, security updates and all.
        for (name, pkg_arch), component in named.items():
            if name == "libc6-dev":
                qualified = f"libc6:{pkg_arch}"
                have = machine_version(qualified)
                if component.get("versionInfo") != have:
                    errors.append(f"{program_name}: C library {component.get('versionInfo')}, but this "
                                  f"machine's {qualified} is {have}")
    return errors


def validate(args):
    problems, checked = [], 0
    names = artifact_names(project_version())
    buildinfo = os.path.join(args.dist, names["buildinfo"])
    source = os.path.join(args.dist, names["source"])
    if not os.path.exists(buildinfo):
        problems.append(f"no {names['buildinfo']}: the SBOMs name no build tools")
    for artifact, (programs, built_by) in artifacts(project_version()).items():
        artifact_path = os.path.join(args.dist, artifact)
        sbom_path = artifact_path + ".spdx.json"
        if not os.path.exists(artifact_path):
            continue
        if not os.path.exists(sbom_path):
            problems.append(f"{artifact}: no {os.path.basename(sbom_path)}")
            continue
        with open(sbom_path) as f:
            document = json.load(f)
        records = {name: os.path.join(args.build, path) for path, name in programs}
        problems += [f"{artifact}.spdx.json: {e}" for e in check_document(
            document, artifact_path, records, buildinfo if os.path.exists(buildinfo) else None, built_by,
            source if os.path.exists(source) else None)]
        checked += 1
    with open(os.path.join(args.dist, "SHA256SUMS")) as f:
        listed = {line.split()[1].lstrip("*") for line in f if line.strip()}
    for name in sorted(os.listdir(args.dist)):
        if name.startswith("path-echo") and name not in listed:
            problems.append(f"{name} is not in SHA256SUMS")
    for problem in problems:
        print(f"sbom.py: {problem}", file=sys.stderr)
    if problems or not checked:
        fail(f"{len(problems)} problem(s) in the SBOMs of {args.dist}" if problems else f"no SBOM in {args.dist}")
    print(f"sbom.py: {checked} SBOMs match their links", file=sys.stderr)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("record")
    p.add_argument("--map", required=True)
    p.add_argument("--program", required=True)
    p.add_argument("--arch", required=True)
    p.add_argument("--build-dir", required=True)
    p.add_argument("--header", action="append", default=[])
    p.add_argument("--out", required=True)
    p = sub.add_parser("spdx")
    p.add_argument("--artifact", required=True)
    p.add_argument("--kind", choices=("program", "zip", "image", "source", "deb"), required=True)
    p.add_argument("--record", action="append", default=[])
    p.add_argument("--buildinfo")
    p.add_argument("--source")
    p.add_argument("--out", required=True)
    p = sub.add_parser("notices")
    p.add_argument("--record", action="append", required=True)
    p.add_argument("--source")
    p.add_argument("--out", required=True)
    p = sub.add_parser("buildinfo")
    p.add_argument("--build", required=True)
    p.add_argument("--out", required=True)
    p = sub.add_parser("licences")
    p.add_argument("--record", action="append", required=True)
    p = sub.add_parser("validate")
    p.add_argument("dist")
    p.add_argument("build")
    args = parser.parse_args()
    {"record": record, "spdx": spdx, "notices": notices, "validate": validate, "buildinfo": buildinfo,
     "licences": licence_expression}[args.command](args)


if __name__ == "__main__":
    main()
