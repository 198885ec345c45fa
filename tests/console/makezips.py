"""Writes the archives the zip listing is checked on into FOLDER, and
FOLDER/expected.json with what Python's zipfile (an independent reader)
lists for each: [name, size, compressed size, CRC] per entry, or "error"."""

import json
import os
import struct
import sys
import zipfile
import zlib

folder = sys.argv[1]
expected = {}


def path(name):
    return os.path.join(folder, name)


def listing(name):
    try:
        with zipfile.ZipFile(path(name)) as z:
            return [[i.filename, i.file_size, i.compress_size, i.CRC] for i in z.infolist()]
    except zipfile.BadZipFile:
        return "error"


def plain():
    with zipfile.ZipFile(path("plain.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("logs/", b"")
        z.writestr("logs/client1.log", b"client log line\n" * 500)
        z.writestr("报告/说明.txt", "诊断".encode() * 10)
        z.writestr(zipfile.ZipInfo("stored.bin"), os.urandom(300), zipfile.ZIP_STORED)
        z.comment = b"an archive comment that pushes the end record back"


def many():
    # More than 65,535 entries: the Zip64 end record carries the count.
    with zipfile.ZipFile(path("many.zip"), "w", zipfile.ZIP_STORED) as z:
        for i in range(65540):
            z.writestr("f%05d" % i, b"")


def big_entry():
    # One entry of 5 GiB as the central directory describes it (sizes in the
    # Zip64 extra field); only the directory is read, so no 5 GiB is needed.
    name = b"huge.bin"
    size = 5 * 1024 ** 3
    local = struct.pack("<IHHHHHIIIHH", 0x04034b50, 45, 0, 0, 0, 0x21, 0, 0xffffffff, 0xffffffff, len(name), 20)
    local += name + struct.pack("<HHQQ", 1, 16, size, size)
    extra = struct.pack("<HHQQ", 1, 16, size, size)
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 45, 45, 0, 0, 0, 0x21, 0x12345678, 0xffffffff,
                          0xffffffff, len(name), len(extra), 0, 0, 0, 0, 0) + name + extra
    cd_offset = len(local)
    zip64_end_offset = cd_offset + len(central)
    zip64_end = struct.pack("<IQHHIIQQQQ", 0x06064b50, 44, 45, 45, 0, 0, 1, 1, len(central), cd_offset)
    locator = struct.pack("<IIQI", 0x07064b50, 0, zip64_end_offset, 1)
    end = struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, 0xffff, 0xffff, 0xffffffff, 0xffffffff, 0)
    with open(path("bigentry.zip"), "wb") as f:
        f.write(local + central + zip64_end + locator + end)


def damaged():
    with open(path("plain.zip"), "rb") as f:
        data = f.read()
    with open(path("truncated.zip"), "wb") as f:
        f.write(data[: len(data) // 2])
    with open(path("garbage.zip"), "wb") as f:
        f.write(b"PK" + os.urandom(4000))
    # An end record that points its directory past the end of the file.
    end = data.rfind(b"PK\x05\x06")
    bad = bytearray(data)
    bad[end + 16:end + 20] = struct.pack("<I", len(data) + 100)
    with open(path("badoffset.zip"), "wb") as f:
        f.write(bytes(bad))


plain()
many()
big_entry()
damaged()
for name in ("plain.zip", "many.zip", "bigentry.zip", "truncated.zip", "garbage.zip"):
    expected[name] = listing(name)
# zipfile takes a directory offset past the end for data prepended to the
# archive and recomputes it; the console refuses such an archive instead.
expected["badoffset.zip"] = "error"
with open(path("expected.json"), "w") as f:
    json.dump(expected, f)
