"""The build backend behind `pip install .`: it drives the project's CMake.

pip finds it through pyproject.toml (backend-path), so a build needs nothing
from a package index: CMake, a C++17 compiler, pybind11's CMake files and
OpenCV's development files come from the system (Debian packages, installed
by scripts/install-deps). It configures a Release build of the Python module
only, installs the module's CMake component into a staging folder and packs
that folder into a wheel for the running interpreter.

config settings (pip's --config-settings KEY=VALUE):
  build-dir  a folder kept between builds (default: a new temporary folder)
  jobs       parallel compile jobs (default: the number of cores)
"""

import base64
import hashlib
import os
import pathlib
import re
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import zipfile

SOURCE = pathlib.Path(__file__).resolve().parents[2]
NAME = "velmane"
SUMMARY = "Guided weighted median filter on numpy arrays (OpenCV, C++17)"
LICENSE = "Apache-2.0"  # as pyproject.toml names it; the text is LICENSE


def _version():
    """The version the public header states, which CMake and the module report."""
    text = (SOURCE / "include" / "Velmane").read_text()
    parts = []
    for part in ("MAJOR", "MINOR", "PATCH"):
        found = re.search(rf"^#define VELMANE_VERSION_{part} ([0-9]+)$", text, re.M)
        if not found:
            raise RuntimeError(f"include/Velmane defines no VELMANE_VERSION_{part}")
        parts.append(found.group(1))
    return ".".join(parts)


def _metadata():
    return (
        "Metadata-Version: 2.1\n"
        f"Name: {NAME}\n"
        f"Version: {_version()}\n"
        f"Summary: {SUMMARY}\n"
        f"License: {LICENSE}\n"
        "Classifier: License :: OSI Approved :: Apache Software License\n"
        "Requires-Python: >=3.9\n"
        "Requires-Dist: numpy\n"
    )


def _wheel_tag():
    """cpXY-cpXY-platform: the compiled module serves this interpreter only."""
    interpreter = f"cp{sys.version_info.major}{sys.version_info.minor}"
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return f"{interpreter}-{interpreter}-{platform}"


def _run(command):
    print("velmane_build:", " ".join(str(c) for c in command), flush=True)
    subprocess.run([str(c) for c in command], check=True)


def _switches_only(*names):
    """The -D arguments that turn on the build switches named and every other
    one off. The switches (VELMANE_BUILD_<NAME>) are read from CMakeLists.txt,
    as scripts/settings.sh reads them, so a new switch needs no edit here."""
    text = (SOURCE / "CMakeLists.txt").read_text()
    switches = re.findall(r"^option\(VELMANE_BUILD_([A-Z_]*) ", text, re.M)
    return [f"-DVELMANE_BUILD_{name}={'ON' if name in names else 'OFF'}" for name in switches]


def _build_module(build_dir, stage, jobs):
    """Configures and builds the module alone, and installs it into stage/velmane."""
    _run([
        "cmake", "-S", SOURCE, "-B", build_dir,
        "-DCMAKE_BUILD_TYPE=Release",
        *_switches_only("PYTHON"),
        f"-DPython_EXECUTABLE={sys.executable}",
        "-DVELMANE_PYTHON_INSTALL_DIR=.",
    ])
    _run(["cmake", "--build", build_dir, "--target", "velmane_python", "-j", jobs])
    _run(["cmake", "--install", build_dir, "--component", "python", "--prefix", stage])


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{path},sha256={digest},{len(data)}"


def _dist_info_name():
    return f"{NAME}-{_version()}.dist-info"


def _dist_info_files():
    """The dist-info folder's files but RECORD, by name within the wheel."""
    dist_info = _dist_info_name()
    return {
        f"{dist_info}/METADATA": _metadata().encode(),
        f"{dist_info}/WHEEL": (
            "Wheel-Version: 1.0\n"
            "Generator: velmane_build\n"
            "Root-Is-Purelib: false\n"
            f"Tag: {_wheel_tag()}\n"
        ).encode(),
        f"{dist_info}/top_level.txt": f"{NAME}\n".encode(),
        f"{dist_info}/LICENSE": (SOURCE / "LICENSE").read_bytes(),
    }


def _pack_wheel(stage, wheel_directory):
    """A wheel of stage/velmane plus the dist-info folder with its RECORD."""
    dist_info = _dist_info_name()
    wheel_path = pathlib.Path(wheel_directory) / f"{NAME}-{_version()}-{_wheel_tag()}.whl"
    files = {}
    for path in sorted((stage / NAME).rglob("*")):
        if path.is_file():
            files[path.relative_to(stage).as_posix()] = path.read_bytes()
    files.update(_dist_info_files())
    record = [_record_line(name, data) for name, data in files.items()]
    record.append(f"{dist_info}/RECORD,,")
    files[f"{dist_info}/RECORD"] = ("\n".join(record) + "\n").encode()
    with zipfile.ZipFile(wheel_path, "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data in files.items():
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            # Regular files, executable for the compiled module.
            mode = 0o755 if name.endswith(".so") else 0o644
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(info, data)
    return wheel_path.name


# ---- The PEP 517 hooks.


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    # Without this hook pip would build the whole wheel once just to read
    # its metadata.
    for name, data in _dist_info_files().items():
        path = pathlib.Path(metadata_directory) / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    return _dist_info_name()


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    settings = config_settings or {}
    jobs = str(settings.get("jobs") or os.cpu_count() or 2)
    with tempfile.TemporaryDirectory(prefix="velmane-wheel-") as scratch:
        scratch = pathlib.Path(scratch)
        build_dir = pathlib.Path(settings["build-dir"]).resolve() if settings.get("build-dir") else scratch / "build"
        stage = scratch / "stage"
        _build_module(build_dir, stage, jobs)
        return _pack_wheel(stage, wheel_directory)


def _sdist_files():
    """The files git tracks, or every file but build folders outside git."""
    try:
        listed = subprocess.run(
            ["git", "-C", str(SOURCE), "ls-files", "-z"], check=True, capture_output=True
        ).stdout.split(b"\0")
        return [SOURCE / name.decode() for name in listed if name and (SOURCE / name.decode()).is_file()]
    except (OSError, subprocess.CalledProcessError):
        skipped = {".git", "out"}
        return [
            path
            for path in SOURCE.rglob("*")
            if path.is_file()
            and not any(part in skipped or part.startswith("build") for part in path.relative_to(SOURCE).parts)
        ]


def build_sdist(sdist_directory, config_settings=None):
    base = f"{NAME}-{_version()}"
    path = pathlib.Path(sdist_directory) / f"{base}.tar.gz"
    with tempfile.TemporaryDirectory() as scratch:
        info = pathlib.Path(scratch) / "PKG-INFO"
        info.write_text(_metadata())
        with tarfile.open(path, "w:gz", format=tarfile.PAX_FORMAT) as sdist:
            for file in _sdist_files():
                sdist.add(file, f"{base}/{file.relative_to(SOURCE).as_posix()}")
            sdist.add(info, f"{base}/PKG-INFO")
    return path.name
