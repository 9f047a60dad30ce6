"""The package's metadata lives in pyproject.toml. This file only marks a wheel that carries the
native libraries (copied into talvex/ before it is built) as one for this platform: its
libraries run here and nowhere else. Without them the wheel is pure Python and finds the library
as the README says."""

from pathlib import Path
from typing import Tuple

from setuptools import Distribution, setup

NATIVE = ("*.so", "*.dll", "*.DLL", "*.dylib")


def carries_native_libraries() -> bool:
    package = Path(__file__).resolve().parent / "talvex"
    return any(next(package.glob(pattern), None) for pattern in NATIVE)


def platform_wheel() -> type:
    """A wheel for any Python 3 on this platform: the libraries are loaded by ctypes, so no
    interpreter version or ABI is tied to them. bdist_wheel is setuptools' own from 70.1 on, and
    the wheel package's before (Debian 12: python3-wheel); a pure wheel needs neither here."""
    try:
        from setuptools.command.bdist_wheel import bdist_wheel  # type: ignore[import]
    except ImportError:
        from wheel.bdist_wheel import bdist_wheel  # type: ignore[import]

    class PlatformWheel(bdist_wheel):  # type: ignore[misc,valid-type]
        def get_tag(self) -> Tuple[str, str, str]:
            return "py3", "none", super().get_tag()[2]

    return PlatformWheel


class NativeDistribution(Distribution):
    """Counts as built for this platform, so that the package goes where platform files go."""

    def has_ext_modules(self) -> bool:
        return True


if carries_native_libraries():
    setup(distclass=NativeDistribution, cmdclass={"bdist_wheel": platform_wheel()})
else:
    setup()
