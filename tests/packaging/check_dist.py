"""Checks a release artefact in dist/ before it is installed (scripts/package.sh runs it).

    python check_dist.py wheel DIST/korvane-*.whl
    python check_dist.py sdist DIST/korvane-*.tar.gz ROOT

The wheel: one extension module, its type stub (twice, README: Types) and its metadata, nothing
grafted beside them; the module loads only glibc's own libraries (the C++ runtime is linked in),
exports only PyInit_korvane, and the manylinux tag names exactly the newest glibc symbol version it
imports. The sdist: everything the clone tracks except the test data, and nothing of the build, the
environments or dist/.
Runs in .venv-wheel, whose auditwheel brings pyelftools.
"""

import email.parser
import io
import re
import subprocess
import sys
import tarfile
import tomllib
import zipfile
from pathlib import Path

from elftools.elf.dynamic import DynamicSection
from elftools.elf.elffile import ELFFile
from elftools.elf.gnuversions import GNUVerNeedSection

# The libraries of glibc itself, which every manylinux platform provides.
GLIBC_LIBRARIES = re.compile(
    r"(libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|librt\.so\.1|ld-linux[-\w.]*\.so\.\d)"
)
# What the sdist must never carry (sdist.exclude in pyproject.toml, and what .gitignore leaves out).
NOT_IN_SDIST = re.compile(r"(tests/data|build|dist|\.venv[-\w]*|\.git)(/|$)")


def fail(message: str) -> None:
    sys.exit(f"check_dist: {message}")


def version_tuple(text: str) -> tuple[int, ...]:
    return tuple(int(part) for part in text.split("."))


def check_wheel(path: Path) -> None:
    match = re.fullmatch(r"korvane-([^-]+)-cp314-cp314-(.+)\.whl", path.name)
    if not match:
        fail(f"{path.name}: not a CPython 3.14 wheel of korvane")
    tags = match[2].split(".")
    manylinux = [m for m in (re.fullmatch(r"manylinux_(\d+)_(\d+)_(\w+)", tag) for tag in tags) if m]
    if not manylinux:
        fail(f"{path.name}: no manylinux_X_Y platform tag ({tags})")

    with zipfile.ZipFile(path) as wheel:
        names = wheel.namelist()
        modules = [n for n in names if n.endswith(".so")]
        stubs = ["korvane.pyi", "korvane-stubs/__init__.pyi"]
        others = [n for n in names  # directory entries aside: what they hold is checked
                  if not n.startswith(f"korvane-{match[1]}.dist-info/") and not n.endswith("/")
                  and n not in modules + stubs]
        if len(modules) != 1 or not re.fullmatch(r"korvane\.cpython-314-[\w-]+\.so", modules[0]) or others:
            fail(f"{path.name}: expected the module korvane.cpython-314-*.so, its stubs and its dist-info, "
                 f"found {names}")
        if not set(stubs) <= set(names) or wheel.read(stubs[0]) != wheel.read(stubs[1]):
            fail(f"{path.name}: expected the same type stub as {' and '.join(stubs)}, found {names}")
        elf = ELFFile(io.BytesIO(wheel.read(modules[0])))

    dynamic = next(s for s in elf.iter_sections() if isinstance(s, DynamicSection))
    needed = [tag.needed for tag in dynamic.iter_tags() if tag.entry.d_tag == "DT_NEEDED"]
    if bad := [lib for lib in needed if not GLIBC_LIBRARIES.fullmatch(lib)]:
        fail(f"{modules[0]} loads {bad} beside glibc: the C++ runtime should be linked in")
    if paths := [tag.entry.d_tag for tag in dynamic.iter_tags() if tag.entry.d_tag in ("DT_RPATH", "DT_RUNPATH")]:
        fail(f"{modules[0]} carries {paths}")

    dynsym = elf.get_section_by_name(".dynsym")
    exported = sorted(s.name for s in dynsym.iter_symbols()
                      if s["st_shndx"] != "SHN_UNDEF" and s["st_info"]["bind"] != "STB_LOCAL" and s.name)
    if exported != ["PyInit_korvane"]:
        fail(f"{modules[0]} exports {exported}, not only PyInit_korvane")

    versions = set()
    verneed = next(s for s in elf.iter_sections() if isinstance(s, GNUVerNeedSection))
    for library, auxiliaries in verneed.iter_versions():
        for aux in auxiliaries:
            if not aux.name.startswith("GLIBC_"):
                fail(f"{modules[0]} needs {aux.name} of {library.name}")
            if re.fullmatch(r"GLIBC_\d+(\.\d+)*", aux.name):
                versions.add(version_tuple(aux.name.removeprefix("GLIBC_")))
    newest = max(versions)
    tagged = {(int(m[1]), int(m[2])) for m in manylinux}
    # The tag promises glibc >= X.Y: no older (the module would not load) and no newer than the
    # module needs (the wheel would refuse machines that can run it).
    if tagged != {newest[:2]}:
        fail(f"{path.name}: tagged for glibc {sorted(tagged)}, but the module needs exactly glibc {newest}")
    print(f"check_dist: {path.name}: {path.stat().st_size} bytes; the module loads {needed}, "
          f"needs glibc {'.'.join(map(str, newest))}, exports only PyInit_korvane")


def check_sdist(path: Path, root: Path) -> None:
    project = tomllib.loads((root / "pyproject.toml").read_text())["project"]
    top = f"{project['name']}-{project['version']}"
    if path.name != f"{top}.tar.gz":
        fail(f"{path.name}: expected {top}.tar.gz")
    with tarfile.open(path) as sdist:
        members = {m.name: m for m in sdist.getmembers()}
        files = {name.removeprefix(f"{top}/") for name, m in members.items() if m.isfile()}
        if outside := [name for name in members if name != top and not name.startswith(f"{top}/")]:
            fail(f"{path.name}: members outside {top}/: {outside[:5]}")
        metadata = email.parser.Parser().parsestr(sdist.extractfile(f"{top}/PKG-INFO").read().decode())

    if metadata["Name"] != project["name"] or metadata["Version"] != project["version"]:
        fail(f"PKG-INFO names {metadata['Name']} {metadata['Version']}")
    if metadata["Description-Content-Type"] != "text/markdown" or not metadata.get_payload().startswith("# korvane"):
        fail("PKG-INFO does not carry README.md as its description")

    required = {"PKG-INFO", "pyproject.toml", "CMakeLists.txt", "README.md",
                "src/python_bindings/CMakeLists.txt", "src/python_bindings/exports.map"}
    # Everything the clone tracks, but the test data: the sources, the CMake files, the tests.
    try:
        tracked = subprocess.run(["git", "-C", str(root), "ls-files", "-z"], check=True,
                                 capture_output=True, text=True).stdout.split("\0")
    except (OSError, subprocess.CalledProcessError):
        tracked = []  # not a clone: the required files alone
    required |= {name for name in tracked if name and not NOT_IN_SDIST.match(name)}
    if missing := sorted(required - files):
        fail(f"{path.name} lacks {missing[:10]}{' ...' if len(missing) > 10 else ''}")
    if unwanted := sorted(name for name in files if NOT_IN_SDIST.match(name)):
        fail(f"{path.name} carries {unwanted[:10]}")
    if not any(name.startswith("src/bencode/") and name.endswith(".cpp") for name in files):
        fail(f"{path.name} carries no sources of the format core")
    print(f"check_dist: {path.name}: {path.stat().st_size} bytes, {len(files)} files"
          + (", every tracked file but tests/data" if tracked else ""))


def main() -> None:
    if len(sys.argv) == 3 and sys.argv[1] == "wheel":
        check_wheel(Path(sys.argv[2]))
    elif len(sys.argv) == 4 and sys.argv[1] == "sdist":
        check_sdist(Path(sys.argv[2]), Path(sys.argv[3]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
