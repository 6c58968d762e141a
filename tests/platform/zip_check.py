#!/usr/bin/python3
"""Reads a ZIP archive with Python's zipfile and checks it against the folder
it was made from: every CRC, every byte, the "UT" extra fields of the local and
the central headers, the version made by and the attributes.
Usage: zip_check.py ARCHIVE FOLDER   -> prints "ok <entries>" or the fault."""
import os
import struct
import sys
import zipfile


def fail(msg):
    print("FAIL " + msg)
    sys.exit(1)


def main():
    archive, folder = sys.argv[1], sys.argv[2]
    raw = open(archive, "rb").read()
    with zipfile.ZipFile(archive) as z:
        bad = z.testzip()
        if bad is not None:
            fail("bad CRC in " + bad)
        for info in z.infolist():
            if info.create_system != 11 or info.create_version != 0x17:
                fail("version made by of %s" % info.filename)
            if info.extract_version != 20 or info.flag_bits != 0:
                fail("version needed or flags of %s" % info.filename)
            cext = info.extra
            if len(cext) != 9 or cext[:2] != b"UT" or struct.unpack("<HB", cext[2:5]) != (5, 7):
                fail("central extra of %s: %r" % (info.filename, cext))
            mtime = struct.unpack("<I", cext[5:9])[0]
            off = info.header_offset
            if raw[off:off + 4] != b"PK\x03\x04":
                fail("local header signature of %s" % info.filename)
            nlen, xlen = struct.unpack("<HH", raw[off + 26:off + 30])
            if xlen != 17:
                fail("local extra length of %s" % info.filename)
            lext = raw[off + 30 + nlen:off + 30 + nlen + xlen]
            if lext[:2] != b"UT" or struct.unpack("<HB", lext[2:5]) != (13, 7):
                fail("local extra of %s" % info.filename)
            if struct.unpack("<I", lext[5:9])[0] != mtime:
                fail("local and central mtime differ in %s" % info.filename)
            lcrc, lcsize, lsize = struct.unpack("<III", raw[off + 14:off + 26])
            if (lcrc, lcsize, lsize) != (info.CRC, info.compress_size, info.file_size):
                fail("local header of %s not rewritten" % info.filename)
            path = os.path.join(folder, info.filename)
            attr = info.external_attr
            if info.is_dir():
                if attr != 0x41C00010 or not os.path.isdir(path):
                    fail("folder entry %s" % info.filename)
                continue
            st = os.stat(path)
            if int(st.st_mtime) != mtime:
                fail("mtime of %s: %d vs %d" % (info.filename, mtime, int(st.st_mtime)))
            if z.read(info) != open(path, "rb").read():
                fail("content of " + info.filename)
            writable = bool(st.st_mode & 0o200)
            if (attr >> 16) & 0o200 != (0o200 if writable else 0) or (attr & 1) != (0 if writable else 1):
                fail("attributes of %s: %x" % (info.filename, attr))
            if (attr >> 16) & 0xF000 != 0x8000:
                fail("file type bits of %s" % info.filename)
        print("ok %d" % len(z.infolist()))


main()
