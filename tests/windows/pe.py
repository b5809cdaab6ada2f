"""Just enough of the PE format to check what Windows shows of a program: its resources
(manifest, version record, icons), its imports and whether it carries a symbol table."""
import struct


class Pe:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        pe = struct.unpack_from("<I", d, 0x3C)[0]
        assert d[pe:pe + 4] == b"PE\0\0", "not a PE file"
        coff = pe + 4
        (_, nsections, _, self.symbol_table, self.symbol_count, opt_size, _) = struct.unpack_from("<HHIIIHH", d, coff)
        opt = coff + 20
        assert struct.unpack_from("<H", d, opt)[0] == 0x20B, "not PE32+"
        self.directories = [struct.unpack_from("<II", d, opt + 112 + 8 * i) for i in range(16)]
        self.sections = []
        for i in range(nsections):
            off = opt + opt_size + 40 * i
            name = d[off:off + 8].rstrip(b"\0")
            if name.startswith(b"/"):  # a long name, in the string table after the symbols
                strtab = self.symbol_table + 18 * self.symbol_count
                start = strtab + int(name[1:])
                name = d[start:d.index(b"\0", start)]
            vsize, va, rsize, rptr = struct.unpack_from("<IIII", d, off + 8)
            self.sections.append((name.decode(), va, max(vsize, rsize), rptr))

    def section_names(self):
        return [s[0] for s in self.sections]

    def offset(self, rva):
        for _, va, size, ptr in self.sections:
            if va <= rva < va + size:
                return ptr + rva - va
        raise ValueError(f"rva {rva:#x} in no section")

    def imports(self):
        """The DLLs the program imports from."""
        rva = self.directories[1][0]
        names, off = [], self.offset(rva)
        while True:
            entry = struct.unpack_from("<IIIII", self.data, off)
            if entry == (0, 0, 0, 0, 0):
                return names
            start = self.offset(entry[3])
            names.append(self.data[start:self.data.index(b"\0", start)].decode())
            off += 20

    def resources(self):
        """{(type, name): data} of the first language of each resource; ids as ints."""
        base = self.offset(self.directories[2][0])
        d, found = self.data, {}

        def entries(off):
            named, ids = struct.unpack_from("<HH", d, off + 12)
            for i in range(named + ids):
                key, target = struct.unpack_from("<II", d, off + 16 + 8 * i)
                if key & 0x80000000:
                    at = base + (key & 0x7FFFFFFF)
                    length = struct.unpack_from("<H", d, at)[0]
                    key = d[at + 2:at + 2 + 2 * length].decode("utf-16-le")
                yield key, target

        for rtype, t in entries(base):
            for name, n in entries(base + (t & 0x7FFFFFFF)):
                _, leaf = next(entries(base + (n & 0x7FFFFFFF)))
                rva, size = struct.unpack_from("<II", d, base + leaf)
                found[(rtype, name)] = d[self.offset(rva):self.offset(rva) + size]
        return found


RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24


def version_strings(block):
    """The StringFileInfo values of a VS_VERSIONINFO record: every node is length, value
    length, type (1: text, counted in UTF-16 units), key, its value, then its children, each
    on a 4-byte boundary."""
    values = {}

    def node(off, parents):
        length, value_length, kind = struct.unpack_from("<HHH", block, off)
        key_end = off + 6
        while block[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = block[off + 6:key_end].decode("utf-16-le")
        value_at = (key_end + 2 + 3) & ~3
        value_size = value_length * (2 if kind == 1 else 1)
        if parents[:1] == ["StringFileInfo"] and len(parents) == 2:
            values[key] = block[value_at:value_at + value_size].decode("utf-16-le").rstrip("\0")
        child = (value_at + value_size + 3) & ~3
        while child < off + length:
            child = node(child, parents + [key] if key != "VS_VERSION_INFO" else [])
        return (off + length + 3) & ~3

    node(0, [])
    return values


def icon_sizes(resources, group_id):
    """Pixel widths of the images of an icon group (0 in the record stands for 256)."""
    group = resources[(RT_GROUP_ICON, group_id)]
    count = struct.unpack_from("<H", group, 4)[0]
    return sorted((group[6 + 14 * i] or 256) for i in range(count))
