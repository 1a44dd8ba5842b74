#!/usr/bin/env python3
"""scripts/dist-sbom on a small components file, checked with scripts/check-sbom.

    python3 tests/sbom/sbom_test.py

Ends with "N passed, N failed"; exit status 1 on any failure.
"""
import importlib.machinery
import importlib.util
import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SHA = "ab" * 32
# KIND PACKAGE ARCH VERSION SHA256 SOURCE SOURCE_VERSION, as scripts/static-deps writes them:
# a '+' version, an epoch, two binaries of one source, a header-only one, the kernel's
# headers (left out) and a source package.
COMPONENTS = f"""\
deb libc6-dev arm64 2.36-9+deb12u15 {SHA} glibc 2.36-9+deb12u15
deb libstdc++-12-dev arm64 12.2.0-14+deb12u1 {SHA} gcc-12 12.2.0-14+deb12u1
deb libgcc-12-dev arm64 12.2.0-14+deb12u1 {SHA} gcc-12 12.2.0-14+deb12u1
deb zlib1g-dev arm64 1:1.2.13.dfsg-1+deb12u1 {SHA} zlib 1:1.2.13.dfsg-1+deb12u1
deb linux-libc-dev arm64 6.1.194-1 {SHA} linux 6.1.194-1
deb nlohmann-json3-dev all 3.11.2-2 {SHA} nlohmann-json3 3.11.2-2
dsc curl source 7.88.1-10+deb12u15 {SHA} curl 7.88.1-10+deb12u15
"""


def load_check_sbom():
    path = os.path.join(ROOT, "scripts", "check-sbom")
    loader = importlib.machinery.SourceFileLoader("check_sbom", path)
    loaded = importlib.util.spec_from_loader("check_sbom", loader)
    module = importlib.util.module_from_spec(loaded)
    loader.exec_module(module)
    return module


def main():
    passed = failed = 0

    def check(name, ok, detail=""):
        nonlocal passed, failed
        if ok:
            passed += 1
            print(f"ok: {name}")
        else:
            failed += 1
            print(f"FAIL: {name} {detail}")

    check_sbom = load_check_sbom()
    with tempfile.TemporaryDirectory() as tmp:
        comps = os.path.join(tmp, "components")
        with open(comps, "w", encoding="utf-8") as f:
            f.write(COMPONENTS)
        argv = [sys.executable, os.path.join(ROOT, "scripts", "dist-sbom"), "aarch64", "1.0.9",
                "1700000000", comps, "cd" * 32]
        out = subprocess.run(argv, check=True, capture_output=True).stdout
        again = subprocess.run(argv, check=True, capture_output=True).stdout
        check("the same inputs give the same bytes", out == again)
        path = os.path.join(tmp, "sbom.json")
        with open(path, "wb") as f:
            f.write(out)
        rc = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "check-sbom"), path],
                            capture_output=True, text=True)
        check("valid against the SPDX 2.3 schema, purls consistent", rc.returncode == 0, rc.stdout)

        doc = json.loads(out)
        purls = {p["name"]: p["externalRefs"][0]["referenceLocator"] for p in doc["packages"]}
        want = {
            "kestrelix": "pkg:generic/kestrelix@1.0.9?arch=aarch64",
            "glibc": "pkg:deb/debian/glibc@2.36-9%2Bdeb12u15?arch=source&distro=debian-12",
            "gcc-12": "pkg:deb/debian/gcc-12@12.2.0-14%2Bdeb12u1?arch=source&distro=debian-12",
            "zlib": "pkg:deb/debian/zlib@1%3A1.2.13.dfsg-1%2Bdeb12u1?arch=source&distro=debian-12",
            "nlohmann-json3": "pkg:deb/debian/nlohmann-json3@3.11.2-2?arch=source&distro=debian-12",
            "curl": "pkg:deb/debian/curl@7.88.1-10%2Bdeb12u15?arch=source&distro=debian-12",
        }
        check("one package per source package, source purls percent-encoded "
              "(the kernel's headers left out)", purls == want, json.dumps(purls, indent=1))
        gcc = next(p for p in doc["packages"] if p["name"] == "gcc-12")
        check("both binary packages of a source named in its sourceInfo",
              "libstdc++-12-dev" in gcc["sourceInfo"] and "libgcc-12-dev" in gcc["sourceInfo"])
        rel = {r["relatedSpdxElement"]: r["relationshipType"] for r in doc["relationships"]}
        check("libraries STATIC_LINK, the header-only library CONTAINS",
              rel.get("SPDXRef-Package-glibc") == "STATIC_LINK"
              and rel.get("SPDXRef-Package-nlohmann-json3") == "CONTAINS", str(rel))

        # What the schema lets through and the check must not.
        cases = [
            ("a raw '+' in a purl version", "glibc", "referenceLocator",
             "pkg:deb/debian/glibc@2.36-9+deb12u15?arch=source&distro=debian-12"),
            ("a binary package's purl", "glibc", "referenceLocator",
             "pkg:deb/debian/libc6-dev@2.36-9%2Bdeb12u15?arch=arm64&distro=debian-12"),
            ("a purl of another version", "glibc", "referenceLocator",
             "pkg:deb/debian/glibc@2.36-9%2Bdeb12u14?arch=source&distro=debian-12"),
            ("a downloadLocation that is prose", "zlib", "downloadLocation",
             "Debian's archive (source package zlib)"),
        ]
        for name, pkg, field, value in cases:
            bad = json.loads(out)
            p = next(p for p in bad["packages"] if p["name"] == pkg)
            if field == "downloadLocation":
                p[field] = value
            else:
                p["externalRefs"][0][field] = value
            check(f"refused: {name}", check_sbom.problems(bad) != [])
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
