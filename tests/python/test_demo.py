"""The demo runs end to end: quantize, write GGUF, load zero-copy, multiply; and inspects a file."""

from zorvane import demo


def test_synthetic_demo(capsys):
    demo.synthetic(rows=64, cols=512, m=2)
    out = capsys.readouterr().out
    rows = {line.split()[0]: line.split() for line in out.splitlines() if line.startswith("  q")}
    assert rows["q4_k"][1] == "4.500" and rows["q8_0"][1] == "8.500" and rows["q2_k"][1] == "2.625"
    # The decoded weights' error falls as bits rise.
    assert float(rows["q2_k"][2]) > float(rows["q4_k"][2]) > float(rows["q6_k"][2]) > float(rows["q8_0"][2])
    assert "zero-copy views" in out


def test_inspect_demo(tmp_path, capsys):
    w, imp = demo.weight_matrix(32, 512)
    encoded = {c: v for c, v in demo.encode_all(w, imp).items() if c in ("q6_k", "q5_0")}
    path = tmp_path / "small.gguf"
    demo.write_gguf(str(path), encoded, w.shape)
    assert demo.main([str(path)]) == 0
    out = capsys.readouterr().out
    assert "demo.q6_k.weight" in out and "q5_0" in out
    assert "product with demo.q6_k.weight (q6_k, 32 x 512): output (1, 32)" in out
