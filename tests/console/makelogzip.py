"""Writes the archives the entry viewer is checked on into FOLDER, with
Python's zipfile (a writer independent of the back end):

  logs.zip   logs/big.log   LINES lines of 64 bytes, deflated (200 MiB by default)
             bin/blob.bin   bytes with NULs (binary)
             notes/short.txt stored, three lines, the last without a newline
             data/latin1.txt deflated, not UTF-8
             notes/         a folder
  zip64.zip  the same small entries and a 1 MiB log, every size and offset in
             Zip64 extra fields (local headers too), with the Zip64 end record

Line n (1-based) of a log is line_text(n); the C++ test has the same rule.

    makelogzip.py FOLDER [LINES]"""

import os
import sys
import zipfile

LINE = 64
SPECIAL = {1000000: "NEEDLE", 1500000: "needle", 2000000: "NEEDLE", 3276800: "NEEDLE", 1: "NEEDLE"}


def line_text(n):
    word = SPECIAL.get(n, "record")
    return ("%09d collector worker %d wrote one %s, all fine" % (n, n % 7, word)).ljust(LINE - 1, ".") + "\n"


def write_log(z, name, lines, level):
    info = zipfile.ZipInfo(name, date_time=(2026, 12, 25, 10, 30, 0))
    info.compress_type = zipfile.ZIP_DEFLATED
    info._compresslevel = level
    with z.open(info, "w", force_zip64=True) as f:
        n = 1
        while n <= lines:
            end = min(lines, n + 16383)
            f.write("".join(line_text(i) for i in range(n, end + 1)).encode())
            n = end + 1


def small_entries(z):
    info = zipfile.ZipInfo("bin/blob.bin", date_time=(2026, 12, 24, 8, 0, 0))
    info.compress_type = zipfile.ZIP_DEFLATED
    z.writestr(info, b"\x7fELF\x02\x01\x01\x00" + bytes(range(256)) * 64)
    info = zipfile.ZipInfo("notes/short.txt", date_time=(2026, 12, 23, 9, 15, 0))
    z.writestr(info, "first line\nzweite Zeile: grüße\nthird line, no newline".encode(), zipfile.ZIP_STORED)
    info = zipfile.ZipInfo("data/latin1.txt", date_time=(2026, 12, 22, 9, 15, 0))
    z.writestr(info, "caf\xe9 cr\xe8me\n".encode("latin-1") * 10, zipfile.ZIP_DEFLATED)
    z.writestr(zipfile.ZipInfo("notes/"), b"")


def main():
    folder = sys.argv[1]
    lines = int(sys.argv[2]) if len(sys.argv) > 2 else 3276800
    with zipfile.ZipFile(os.path.join(folder, "logs.zip"), "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        write_log(z, "logs/big.log", lines, 6)
        small_entries(z)
    # Every size and offset goes to the Zip64 extra fields and the end record
    # is the Zip64 one, as a writer does for archives past 4 GiB.
    saved = (zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT)
    zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT = 0, 0
    try:
        with zipfile.ZipFile(os.path.join(folder, "zip64.zip"), "w", zipfile.ZIP_DEFLATED) as z:
            small_entries(z)
            write_log(z, "logs/big.log", 16384, 6)
    finally:
        zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT = saved
    # Damaged after writing: the directory's CRC-32 of the first entry and the
    # size of the second no longer match their data.
    text = "".join(line_text(n) for n in range(1, 501)).encode()
    damaged = os.path.join(folder, "damaged.zip")
    with zipfile.ZipFile(damaged, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("logs/crc.log", text)
        z.writestr("logs/size.log", text)
        z.writestr(zipfile.ZipInfo("logs/stored.log"), text, zipfile.ZIP_STORED)
    with open(damaged, "r+b") as f:
        data = bytearray(f.read())
        first = data.find(b"PK\x01\x02")
        second = data.find(b"PK\x01\x02", first + 4)
        third = data.find(b"PK\x01\x02", second + 4)
        data[first + 16] ^= 0xff
        data[second + 24] += 1
        data[third + 16] ^= 0xff
        f.seek(0)
        f.write(data)
    for name in ("logs.zip", "zip64.zip"):
        with zipfile.ZipFile(os.path.join(folder, name)) as z:
            if z.testzip() is not None:
                sys.exit(name + " does not read back")


main()
