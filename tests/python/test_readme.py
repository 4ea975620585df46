"""The README's Python examples run as written: each block fenced as python, copied into a file
in an empty folder and run there, with nothing but the package the suite tests. Blocks that are
not Python are fenced with their own language (sh, text), so none hides from this test."""

import pathlib
import re
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def fenced_blocks(text):
    """(line number, language, code) of each fenced block, and the line numbers of indented
    code blocks, which carry no language."""
    blocks, indented, lines, i = [], [], text.splitlines(), 0
    while i < len(lines):
        opening = re.match(r"^```(.*)$", lines[i])
        if opening:
            start, i = i + 1, i + 1
            while i < len(lines) and lines[i] != "```":
                i += 1
            assert i < len(lines), f"README.md:{start}: a fence is never closed"
            blocks.append((start, opening.group(1).strip(), "\n".join(lines[start:i]) + "\n"))
        elif lines[i].startswith("    ") and (i == 0 or not lines[i - 1].strip()):
            indented.append(i + 1)  # a paragraph opening with four spaces: Markdown's code block
        i += 1
    return blocks, indented


BLOCKS, INDENTED = fenced_blocks(README.read_text())


def test_every_block_names_its_language():
    assert BLOCKS, "no fenced blocks found in README.md"
    assert not INDENTED, f"README.md lines {INDENTED}: indented code; fence it, naming its language"
    unnamed = [line for line, lang, _ in BLOCKS if lang not in ("python", "sh", "text")]
    assert not unnamed, f"README.md lines {unnamed}: fence as python, sh or text"


def test_relative_links_name_files_of_the_repository():
    """The README's links to pages of its own (docs/), and theirs, lead to files that exist."""
    pages = [README] + sorted((README.parent / "docs").glob("*.md"))
    links = [(page, target) for page in pages
             for target in re.findall(r"\]\(([^)\s]+)\)", page.read_text())
             if not re.match(r"[a-z][a-z0-9+.-]*:|#", target)]
    assert any(page == README for page, _ in links), "README.md links to no page of its own"
    missing = [f"{page.name}: {target}" for page, target in links
               if not (page.parent / target.split("#")[0]).exists()]
    assert not missing, missing


@pytest.mark.parametrize("code", [code for _, lang, code in BLOCKS if lang == "python"],
                         ids=[f"line{line}" for line, lang, _ in BLOCKS if lang == "python"])
def test_python_block_runs_as_written(tmp_path, code):
    (tmp_path / "example.py").write_text(code)
    run = subprocess.run([sys.executable, "example.py"], cwd=tmp_path,
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr


def test_first_example_refuses_a_row_q4_k_cannot_hold(tmp_path):
    """The example that writes the encoding into a GGUF file, given a NaN in one row: it stops
    with the refusal at its mx.eval and writes no file (read through numpy without that eval,
    the encoding would be all 0xFF bytes, and no error)."""
    (example,) = [code for _, lang, code in BLOCKS if lang == "python" and "GGUFWriter" in code]
    made = 'w = mx.random.normal((1024, 4096))\n'
    assert made in example
    (tmp_path / "example.py").write_text(example.replace(made, made + 'w[5, 7] = float("nan")\n'))
    run = subprocess.run([sys.executable, "example.py"], cwd=tmp_path,
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 1
    assert run.stderr.strip().splitlines()[-1].startswith(
        "RuntimeError: [zorvane.quantize] codec 'q4_k' cannot hold row 5: its value at column 7 "
        "is NaN"), run.stderr
    assert not (tmp_path / "model.gguf").exists()


@pytest.mark.parametrize("codec", ["q4_0", "q4_k"])
def test_numpy_reads_an_unevaluated_refused_encoding_as_no_result(codec):
    """What the README warns of: numpy's conversion of a refused encoding not yet evaluated either
    raises the refusal (now and then, when MLX has not yet counted the node as evaluated) or,
    usually, reads 0xFF bytes without an error; mx.eval raises. Each refusal on a stream of its
    own."""
    import mlx.core as mx
    import numpy as np
    import zorvane

    x = np.ones((7, 512), np.float32)
    x[0, 3] = np.nan
    refusal = r"cannot hold row 0: its value at column 3 is NaN"
    with mx.stream(mx.new_stream(mx.cpu)):
        try:
            assert (np.array(zorvane.quantize(mx.array(x), codec)[0]) == 0xFF).all()
        except RuntimeError as e:
            assert re.search(refusal, str(e)), e
    with mx.stream(mx.new_stream(mx.cpu)), pytest.raises(RuntimeError, match=refusal):
        mx.eval(zorvane.quantize(mx.array(x), codec)[0])
