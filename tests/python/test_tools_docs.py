"""Every Python example of the README and docs/ runs as written on the
virtual camera: each file's fenced python blocks, in order, as one program
(a later block may use what an earlier one made, as a reader does), in a
scratch folder holding the camera.cfg the documents give."""

import importlib.util
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.tools

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOCUMENTS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
FENCE = re.compile(r"^( *)```(\w*)\n(.*?)^\1```", re.M | re.S)


def blocks(path, language):
    return [textwrap.dedent(m.group(3)) for m in FENCE.finditer(path.read_text())
            if m.group(2) == language]


def program(path):
    return "\n".join(blocks(path, "python"))


def camera_cfg():
    """The camera.cfg the documents show for the virtual USB camera."""
    found = [b for path in DOCUMENTS for b in blocks(path, "ini") if b.startswith("# camera.cfg")]
    assert len(found) == 1, "the documents show one camera.cfg"
    return found[0]


WITH_PYTHON = [p for p in DOCUMENTS if program(p)]


@pytest.mark.parametrize("path", WITH_PYTHON, ids=[p.name for p in WITH_PYTHON])
def test_the_python_examples_run_as_written(path, tmp_path):
    code = program(path)
    for module in re.findall(r"^\s*(?:from|import) (\w+)", code, re.M):
        if importlib.util.find_spec(module) is None:
            pytest.skip(f"{path.name} needs {module}")
    (tmp_path / "camera.cfg").write_text(camera_cfg())
    env = dict(os.environ, KELVORA_VIRTUAL_CAMERA="raspberry-pi-5,depth=1500")
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=120, check=False)
    missing = re.search(r"needs [\w-]+: pip install '(kelvora-depth-camera\[\w+\])'", done.stderr)
    if done.returncode and missing:
        pytest.skip(f"{path.name} needs {missing.group(1)}")
    assert done.returncode == 0, f"{path.name}:\n{done.stderr}"


def test_the_tools_page_names_every_tools_library_and_extra():
    from kelvora.extras import NEEDS

    page = (ROOT / "docs" / "tools.md").read_text()
    for tool, need in NEEDS.items():
        for _, package in need.modules:
            assert package in page, f"docs/tools.md does not say that {tool} needs {package}"
        assert f"[{need.extra}]" in page, f"docs/tools.md does not name the extra [{need.extra}]"
