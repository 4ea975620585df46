#!/usr/bin/env python3
"""Every instruction of the built libraries runs wherever the library calls it.

Decodes each function of the given ELF shared objects (from .symtab) and reads
the CPUID features of each instruction. A function of an instruction-set form
that the library picks with its own check may use only baseline x86-64 and the
features of that check's list in core/zq_x86_forms.h; every other function
only baseline x86-64. The check reads the built code, not this processor, so
every form is examined wherever it runs.

Usage: check_form_isa.py core/zq_x86_forms.h LIBRARY.so [MORE.so ...]
Exit status 0 when all is well, 1 on a finding, 77 (skip) on a non-x86-64 build.
"""
import re
import subprocess
import sys

from elftools.elf.elffile import ELFFile

# The forms picked at run time: the namespace or function whose code is the
# form, and the list in core/zq_x86_forms.h that its check requires.
FORMS = [
    # core/zq_sgemm.cpp, has_avx512 and has_avx2: the whole engine of each form.
    ("zorvane::sgemm_avx512", "ZQ_X86_AVX512"),
    ("zq_eigen_avx512", "ZQ_X86_AVX512"),
    ("zorvane::sgemm_avx2", "ZQ_X86_AVX2_FMA"),
    ("zq_eigen_avx2", "ZQ_X86_AVX2_FMA"),
    # core/zq_neon.cpp, cpu_has_*.
    ("zorvane::neon_avx2", "ZQ_X86_AVX2_FMA_F16C"),
    ("zorvane::neon_avxvnni", "ZQ_X86_AVXVNNI"),
    ("zorvane::neon_avx512vnni", "ZQ_X86_AVX512VNNI"),
    # core/zq_qmm_cpu.cpp, fastest_block_dot.
    ("zorvane::detail::block_dot_avx2", "ZQ_X86_AVX2_FMA"),
    # core/dequant_dispatch.cpp, f16c_available.
    ("zorvane::(anonymous namespace)::store_floats_f16c", "ZQ_X86_AVX_F16C"),
]

# A list's names (GCC's spelling) as the decoder's CPUID features.
FEATURE = {
    "sse3": "SSE3", "ssse3": "SSSE3", "sse4.1": "SSE4_1", "sse4.2": "SSE4_2", "popcnt": "POPCNT",
    "xsave": "XSAVE", "avx": "AVX", "avx2": "AVX2", "fma": "FMA", "f16c": "F16C",
    "avxvnni": "AVX_VNNI", "avx512f": "AVX512F", "avx512vl": "AVX512VL", "avx512dq": "AVX512DQ",
    "avx512bw": "AVX512BW", "avx512vnni": "AVX512_VNNI", "bmi": "BMI1", "bmi2": "BMI2",
    "lzcnt": "LZCNT", "movbe": "MOVBE", "cx16": "CMPXCHG16B",
}

# Baseline x86-64, and instructions that every x86-64 processor runs though the
# decoder names a feature for them: CPUID; long NOPs; PAUSE (a NOP with a REP
# prefix before it had a name); ENDBR64 (a NOP where CET is absent).
BASELINE = {"INTEL8086", "INTEL186", "INTEL286", "INTEL386", "INTEL486", "X64", "FPU", "FPU287",
            "FPU387", "CMOV", "CX8", "MMX", "FXSR", "SSE", "SSE2", "SYSCALL",
            "CPUID", "MULTIBYTENOP", "PAUSE", "CET_IBT"}

# libgcc's feature probe behind __builtin_cpu_supports reads XCR0 with XGETBV
# only once CPUID says the operating system enabled it.
PROBE = re.compile(r"^(__cpu_indicator_init|get_available_features)(\.|$)")
PROBE_FEATURES = {"XSAVE"}

# The decoders' target_clones (core/dequant.h): the compiler's resolver picks the
# x86-64-v3 clone only where the processor has that whole level.
V3_CLONE = re.compile(r"\.arch_x86_64_v3(\.|$)")
V3 = {"cx16", "popcnt", "sse3", "ssse3", "sse4.1", "sse4.2", "avx", "avx2", "bmi", "bmi2", "f16c",
      "fma", "lzcnt", "movbe", "xsave"}


def read_lists(header):
    lists = {}
    with open(header) as f:
        for line in f:
            m = re.match(r'#define (ZQ_X86_\w+) "([a-z0-9.,]+)"$', line.strip())
            if m:
                lists[m.group(1)] = m.group(2).split(",")
    return lists


def mangled_prefix(path):
    """The start of the mangled name of anything declared inside `path`."""
    parts = ["_GLOBAL__N_1" if p == "(anonymous namespace)" else p for p in path.split("::")]
    # _ZN (or _ZZN for a function's local entities), cv- and ref-qualifiers, then
    # each component by length, internal-linkage ones marked L.
    return re.compile(r"^_ZZ?N[rVK]*[RO]?" + "".join(f"L?{len(p)}{re.escape(p)}" for p in parts))


def features(names, where):
    unknown = [n for n in names if n not in FEATURE]
    if unknown:
        sys.exit(f"FAIL {where}: no decoder feature for {unknown}: add it to FEATURE")
    return {FEATURE[n] for n in names}


def functions(path):
    """(name, address, code) of every sized function of the object's symbol table."""
    with open(path, "rb") as f:
        elf = ELFFile(f)
        if elf["e_machine"] != "EM_X86_64":
            return None
        symtab = elf.get_section_by_name(".symtab")
        if symtab is None:
            sys.exit(f"FAIL {path}: no .symtab, so its code cannot be told apart by function")
        out = []
        for sym in symtab.iter_symbols():
            if sym["st_info"]["type"] != "STT_FUNC" or sym["st_size"] == 0:
                continue
            if not isinstance(sym["st_shndx"], int):
                continue
            sec = elf.get_section(sym["st_shndx"])
            if not sec["sh_flags"] & 0x4:  # SHF_EXECINSTR
                continue
            start = sym["st_value"] - sec["sh_addr"]
            out.append((sym.name, sym["st_value"], sec.data()[start:start + sym["st_size"]]))
        return out


def demangle(names):
    try:
        out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True,
                             check=True).stdout.split("\n")
        return dict(zip(names, out))
    except (OSError, subprocess.CalledProcessError):
        return {n: n for n in names}


def main():
    header, libs = sys.argv[1], sys.argv[2:]
    per_lib = {}
    for lib in libs:
        funcs = functions(lib)
        if funcs is None:
            print(f"skip: {lib} is not an x86-64 object")
            return 77
        per_lib[lib] = funcs

    import iced_x86

    lists = read_lists(header)
    forms = []
    for path, name in FORMS:
        if name not in lists:
            sys.exit(f"FAIL {name} (the list of {path}) is not defined in {header}")
        forms.append((path, mangled_prefix(path), BASELINE | features(lists[name], name), name))
    v3 = BASELINE | features(V3, "x86-64-v3 clones")
    probe = BASELINE | PROBE_FEATURES
    feature_name = {v: k for k, v in vars(iced_x86.CpuidFeature).items() if not k.startswith("_")}
    invalid = iced_x86.Code.INVALID

    findings = []  # (library, function, [(instruction, features not allowed)])
    seen = {path: 0 for path, _, _, _ in forms}
    for lib, funcs in per_lib.items():
        counts = {}
        for name, addr, code in funcs:
            form = next((f for f in forms if f[1].match(name)), None)
            if form:
                seen[form[0]] += 1
                allowed, kind = form[2], form[3]
            elif V3_CLONE.search(name):
                allowed, kind = v3, "x86-64-v3 clone"
            elif PROBE.match(name):
                allowed, kind = probe, "feature probe"
            else:
                allowed, kind = BASELINE, "baseline"
            counts[kind] = counts.get(kind, 0) + 1
            bad = []
            for ins in iced_x86.Decoder(64, code, ip=addr):
                if ins.code == invalid:
                    bad.append((f"undecodable bytes at {ins.ip:#x}", ["?"]))
                    continue
                extra = [feature_name[c] for c in ins.cpuid_features() if feature_name[c] not in allowed]
                if extra:
                    bad.append((f"{ins.ip:#x}: {ins}", extra))
            if bad:
                findings.append((lib, name, kind, bad))
        print(f"{lib}: " + ", ".join(f"{n} {k}" for k, n in sorted(counts.items())) + " functions")

    missing = [path for path, n in seen.items() if n == 0]
    for path in missing:
        print(f"FAIL no function of the form {path} found: is the table above out of date?")
    names = demangle([name for _, name, _, _ in findings])
    for lib, name, kind, bad in findings:
        print(f"FAIL {lib}: {names[name]} ({kind}) uses what its check does not require:")
        for text, extra in bad[:8]:
            print(f"       {text}  [{', '.join(extra)}]")
        if len(bad) > 8:
            print(f"       ... {len(bad) - 8} more")
    if findings or missing:
        return 1
    print("ok: every function uses only what the check that picks it requires")
    return 0


if __name__ == "__main__":
    sys.exit(main())
