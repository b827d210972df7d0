"""The reader of kernel variables itself, on a small image built here the way
the kernel is built: records whose members are not in the kernel's order or
widths must read by name, and a name that two files define must not read
one of them silently."""

import subprocess

import pytest

from elf import Elf

# Two files with a file-local `level` each, and a record laid out unlike any
# four ints: reordered, widened, narrowed and padded.
FIRST = r"""
struct piece_t {
    short y;
    long long type;
    char rot;
    int x;
};
__attribute__((used)) static piece_t cur = {-5, 1LL << 40, 3, 7};
__attribute__((used)) static int level = 1;
__attribute__((used)) unsigned char board[2][3] = {{1, 2, 3}, {4, 5, 6}};
__attribute__((used)) const char* greeting = "hello";
__attribute__((used)) int counters[4];
"""
SECOND = r"""
__attribute__((used)) static volatile int level = 2;
"""


@pytest.fixture(scope="module")
def elf(tmp_path_factory):
    d = tmp_path_factory.mktemp("elf")
    objects = []
    for name, source in (("first", FIRST), ("second", SECOND)):
        (d / f"{name}.cpp").write_text(source)
        subprocess.run(["clang++", "--target=i686-elf", "-ffreestanding", "-g", "-O2", "-c",
                        f"{name}.cpp", "-o", f"{name}.o"], cwd=d, check=True)  # fmt: skip
        objects.append(f"{name}.o")
    subprocess.run(["ld.lld", "-m", "elf_i386", "-e", "0", "-o", "image.elf", *objects], cwd=d, check=True)
    return Elf(d / "image.elf")


def test_records_arrays_and_pointers_read_by_name_and_type(elf):
    cur = elf.read_var("cur")
    assert (cur.type, cur.rot, cur.x, cur.y) == (1 << 40, 3, 7, -5)
    with pytest.raises(AttributeError):
        cur.row  # a member that is not there fails, it does not read a neighbour
    assert elf.read_var("board") == [b"\1\2\3", b"\4\5\6"]
    assert elf.string(elf.read_var("greeting")) == "hello"


def test_a_name_in_several_files_needs_its_file(elf):
    with pytest.raises(KeyError, match="several files"):
        elf.variable("level")
    assert elf.read_var("level", unit="first.cpp") == 1
    assert elf.read_var("level", unit="second.cpp") == 2
    with pytest.raises(KeyError):
        elf.variable("level", unit="third.cpp")
    with pytest.raises(KeyError):
        elf.variable("no_such_variable")


def test_zeroed_data_is_not_read_from_the_image(elf):
    # `counters` lives in .bss: only guest memory holds its value.
    with pytest.raises(ValueError, match="not initialised data"):
        elf.read_var("counters")
