"""Checks a release artefact in dist/ before it is installed (scripts/package.sh runs it).

    python check_dist.py wheel DIST/korvane-*.whl
    python check_dist.py sdist DIST/korvane-*.tar.gz ROOT

The wheel: the two extension modules (korvane and korvane_torrent), each with its type stub (twice,
docs/api.md: Types and the stub) and the metadata, nothing grafted beside them; each module loads
only glibc's own libraries (the C++ runtime is linked in) and exports only its PyInit_ function, and
the manylinux tag names exactly the newest glibc symbol version they import. The sdist: everything
the clone tracks except the test data, and nothing of the build, the environments or dist/.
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


MODULES = ("korvane", "korvane_torrent")


def check_module(name: str, elf: ELFFile) -> tuple[list[str], set[tuple[int, ...]]]:
    """The libraries a module loads and the glibc versions it needs; fails on anything else."""
    dynamic = next(s for s in elf.iter_sections() if isinstance(s, DynamicSection))
    needed = [tag.needed for tag in dynamic.iter_tags() if tag.entry.d_tag == "DT_NEEDED"]
    if bad := [lib for lib in needed if not GLIBC_LIBRARIES.fullmatch(lib)]:
        fail(f"{name} loads {bad} beside glibc: the C++ runtime should be linked in")
    if paths := [tag.entry.d_tag for tag in dynamic.iter_tags() if tag.entry.d_tag in ("DT_RPATH", "DT_RUNPATH")]:
        fail(f"{name} carries {paths}")

    dynsym = elf.get_section_by_name(".dynsym")
    exported = sorted(s.name for s in dynsym.iter_symbols()
                      if s["st_shndx"] != "SHN_UNDEF" and s["st_info"]["bind"] != "STB_LOCAL" and s.name)
    entry = "PyInit_" + name.split(".")[0]
    if exported != [entry]:
        fail(f"{name} exports {exported}, not only {entry}")

    versions = set()
    verneed = next(s for s in elf.iter_sections() if isinstance(s, GNUVerNeedSection))
    for library, auxiliaries in verneed.iter_versions():
        for aux in auxiliaries:
            if not aux.name.startswith("GLIBC_"):
                fail(f"{name} needs {aux.name} of {library.name}")
            if re.fullmatch(r"GLIBC_\d+(\.\d+)*", aux.name):
                versions.add(version_tuple(aux.name.removeprefix("GLIBC_")))
    return needed, versions


def check_wheel(path: Path) -> None:
    # A CPython wheel of one version, free-threaded (3.13t: cp313-cp313t) or not (cp314-cp314).
    match = re.fullmatch(r"korvane-([^-]+)-cp(3\d+)-cp(3\d+t?)-(.+)\.whl", path.name)
    if not match or not match[3].startswith(match[2]):
        fail(f"{path.name}: not a CPython wheel of korvane")
    abi = match[3]  # what the modules' file names carry too: cpython-314, cpython-313t
    tags = match[4].split(".")
    manylinux = [m for m in (re.fullmatch(r"manylinux_(\d+)_(\d+)_(\w+)", tag) for tag in tags) if m]
    if not manylinux:
        fail(f"{path.name}: no manylinux_X_Y platform tag ({tags})")

    with zipfile.ZipFile(path) as wheel:
        names = wheel.namelist()
        modules = sorted(n for n in names if n.endswith(".so"))
        stubs = [stub for module in MODULES for stub in (f"{module}.pyi", f"{module}-stubs/__init__.pyi")]
        others = [n for n in names  # directory entries aside: what they hold is checked
                  if not n.startswith(f"korvane-{match[1]}.dist-info/") and not n.endswith("/")
                  and n not in modules + stubs]
        if (len(modules) != len(MODULES) or others
                or not all(re.fullmatch(rf"{module}\.cpython-{abi}-[\w-]+\.so", found)
                           for module, found in zip(MODULES, modules, strict=True))):
            fail(f"{path.name}: expected the modules {', '.join(f'{m}.cpython-{abi}-*.so' for m in MODULES)}, "
                 f"their stubs and the dist-info, found {names}")
        for module in MODULES:
            pair = [f"{module}.pyi", f"{module}-stubs/__init__.pyi"]
            if not set(pair) <= set(names) or wheel.read(pair[0]) != wheel.read(pair[1]):
                fail(f"{path.name}: expected the same type stub as {' and '.join(pair)}, found {names}")
        elves = {name: ELFFile(io.BytesIO(wheel.read(name))) for name in modules}

    loaded, versions = set(), set()
    for name, elf in elves.items():
        needed, needs = check_module(name, elf)
        loaded |= set(needed)
        versions |= needs
    newest = max(versions)
    tagged = {(int(m[1]), int(m[2])) for m in manylinux}
    # The tag promises glibc >= X.Y: no older (a module would not load) and no newer than the
    # modules need (the wheel would refuse machines that can run it).
    if tagged != {newest[:2]}:
        fail(f"{path.name}: tagged for glibc {sorted(tagged)}, but the modules need exactly glibc {newest}")
    print(f"check_dist: {path.name}: {path.stat().st_size} bytes; the modules load {sorted(loaded)}, "
          f"need glibc {'.'.join(map(str, newest))}, each exports only its PyInit_ function")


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
                "src/python_bindings/CMakeLists.txt", "src/python_bindings/exports.map",
                "src/python_bindings/torrent_exports.map"}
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
