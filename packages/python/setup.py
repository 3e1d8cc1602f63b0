"""Wheels for one platform each: scripts/language-packages sets TARNLOW_WHEEL_PLATFORM
(manylinux_2_34_x86_64, manylinux_2_34_aarch64) and TARNLOW_VERSION, and puts the binary
for that platform at src/tarnlow/bin/tarnlow."""

import os

from setuptools import setup
from wheel.bdist_wheel import bdist_wheel


class PlatformWheel(bdist_wheel):
    """A wheel that carries a binary for one platform and no Python extension."""

    def finalize_options(self):
        super().finalize_options()
        self.root_is_pure = False

    def get_tag(self):
        return "py3", "none", os.environ["TARNLOW_WHEEL_PLATFORM"]


setup(version=os.environ.get("TARNLOW_VERSION", "0.0.0"), cmdclass={"bdist_wheel": PlatformWheel})
