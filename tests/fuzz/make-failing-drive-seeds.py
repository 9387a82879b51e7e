#!/usr/bin/env python3
"""Writes the fuzz seeds of media on a failing drive (tests/fuzz/corpus/<harness>/). A seed whose
name ends in "-failing" starts with the failing sectors of tests/fuzz/failing_medium.h
("BAD!", their count, then each run as a 24-bit first sector and a count byte less one, its
top bit set for a run that fails as a drive that went away):

- disk_image_media/ and disk_image_factory/: the UDIF images of tests/data (zlib chunks of a
  small HFS+ volume, bzip2 chunks of a floppy), as they are and with sectors of their chunks
  and of their trailer failing.
- hfs_scan/hfsplus-decmpfs.img: a 96 KiB HFS+ volume written here, holding one file of each
  transparent compression the engine reads (zlib, LZVN and raw data in the attribute, zlib
  and LZVN chunks in the resource fork, a sparse file) and a plain file; as it is and with
  sectors of its catalog, its attributes and its resource forks failing (with EIO, and as
  from a drive that went away there).
- apfs_scan/: the APFS container of tests/data/real cut after its last used block, its
  block 0 zeroed, and its block 0 unreadable (the container superblock is then taken from
  the checkpoint area); and with a sector failing in each of its last blocks that hold data
  but no object (its files' data).
- deep_scan/failing-*: two of its seeds with sectors failing in their middle.
- deep_scan/bmp-many-files: 32 small BMPs and one of 105 KiB (seeded random pixels), enough
  carved files that their recovery hands the large one to the copy threads; and
  failing-bmp-many-files, with a sector of the large one failing.
- exfat/, fat/, mfs/, ntfs/ *-failing: one seed each with its first sector, one a quarter in
  and two past its middle failing.
- exfat/, fat/, mfs/, ntfs/, hfs_scan/, apfs_scan/ *-failing-at-N: the small volumes of those
  seeds with one sector that holds something failing, past the boot sector (a structure, a
  folder or a file): each sector that holds data in the small ones, a few spread over the
  others, so that the scan gets past the volume's start and its recovery meets the sector.
- ntfs/mkntfs-2m-tree-head.bin-mirror-*: that NTFS volume with its $MFTMirr moved into the
  head (a copy of MFT records 0 to 3 at cluster 20), one byte of the copy of record 0 changed,
  and a sector of record 0 failing: the copy differing in the failing sector's slack (it
  stands in for the listing, $MFT keeping the MFT's own bytes), or in the sector the MFT still
  gives (it does not stand in).
- mfs/mfs-400k.img-failing-at-N: the MFS volume of tests/data with a sector of its files failing.
- fat/fat12-many-files.img: a FAT volume written by mkfs.fat and mcopy (when they are
  installed) with enough files, some large, that its recovery hands them to the copy threads;
  as it is and with a sector inside a large file, one of a folder and one of the FAT failing,
  and with the FAT's sector failing where the second FAT disagrees with it.
- exfat/exfat-large-file.img and ntfs/mkntfs-2m-large-file-head.bin: the same idea on exFAT
  (a 448 KiB volume of mkfs.exfat, its files written here) and NTFS (the start of a 2 MiB
  volume of mkntfs, its files written by ntfscp, the large one's run moved into the head):
  34 small files and one of 150 KiB (exFAT) or 220 KiB (NTFS) in consecutive clusters; as it
  is and with a sector of the large file failing past what the harness reads of it first.
- ntfs/mkntfs-2m-large-file-head.bin-resident-tail-failing-at-N: that volume with the second
  sector of the first file record whose resident data reach into it failing (the bytes before
  it are kept).
- unreadable_map/: steps of the map of unreadable sectors and of the error list.

Usage: make-failing-drive-seeds.py (run from anywhere; needs python3, and dosfstools and mtools
for the FAT volume with many files, exfatprogs and ntfs-3g for the exFAT and NTFS ones)"""
import gzip, os, random, shutil, struct, subprocess, sys, tempfile, time, zlib

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CORPUS = os.path.join(TOP, 'tests', 'fuzz', 'corpus')


def write(harness, name, data):
    folder = os.path.join(CORPUS, harness)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(data)


def failing(runs, medium, gone=False):
    """The medium behind a head naming runs (first sector, count) that fail: with EIO, or
    with ENXIO when gone (the drive went away there)."""
    head = b'BAD!' + bytes([len(runs)])
    for first, count in runs:
        head += struct.pack('<I', first)[:3] + bytes([(count - 1) | (0x80 if gone else 0)])
    return head + medium


# ---- UDIF images ----

def udif_seeds():
    for source, name in (('tests/data/real/dfvfs-hfsplus_zlib.dmg.gz', 'udif-zlib-hfsplus'),
                         ('tests/data/images/floppy-udif-bzip2.dmg.gz', 'udif-bzip2-floppy')):
        with gzip.open(os.path.join(TOP, source)) as f:
            image = f.read()
        # Odd lengths are named *.vdi by the harnesses: keep the image's own length even.
        assert len(image) % 2 == 0
        sectors = len(image) // 512
        # The first chunk, one in the middle, and the sector before the trailer.
        runs = [(0, 1), (sectors // 2, 2), (sectors - 2, 1)]
        for harness in ('disk_image_media', 'disk_image_factory'):
            write(harness, name, image)
            write(harness, name + '-failing', failing(runs, image))


# ---- HFS+ with every transparent compression ----

BLOCK = 4096
NODE = 4096
BLOCKS = 24


def uni(name):
    return struct.pack('>H', len(name)) + name.encode('utf-16-be')


def node(kind, height, records, flink=0):
    """A B-tree node of the records, with its offsets at the end."""
    out = struct.pack('>IIbBHH', flink, 0, kind, height, len(records), 0)
    offsets = []
    for r in records:
        offsets.append(len(out))
        out += r
    offsets.append(len(out))
    assert len(out) + 2 * len(offsets) <= NODE
    out += b'\0' * (NODE - len(out) - 2 * len(offsets))
    for o in reversed(offsets):
        out += struct.pack('>H', o)
    return out


def header_node(depth, root, leaves, first, last, total, max_key, btype, compare, attributes):
    header = struct.pack('>HIIIIHHIIHIBBI', depth, root, leaves, first, last, NODE, max_key, total,
                         total - (2 if root else 1), 0, NODE, btype, compare, attributes) + b'\0' * 64
    assert len(header) == 106
    used = 2 if root else 1
    bitmap = bytes([(0xFF << (8 - used)) & 0xFF]) + b'\0' * (NODE - 14 - 106 - 128 - 8 - 1)
    return node(1, 0, [header, b'\0' * 128, bitmap])


def fork(size, start, count):
    return struct.pack('>QII', size, 0, count) + struct.pack('>II', start, count) + b'\0' * 56


def lzvn_literals(data):
    out = b''
    while data:
        piece = data[:271]
        data = data[271:]
        if len(piece) >= 16:
            out += bytes([0xE0, len(piece) - 16]) + piece
        else:
            out += bytes([0xE0 | len(piece)]) + piece
    return out + b'\x06' + b'\0' * 7


def decmpfs(kind, size):
    return b'fpmc' + struct.pack('<IQ', kind, size)


def zlib_fork(data):
    chunk = zlib.compress(data)
    body = struct.pack('<I', 1) + struct.pack('<II', 4 + 8, len(chunk)) + chunk
    # The resource length counts the block count, the table and the chunks.
    resource = struct.pack('>I', 4 + 8 + len(chunk)) + body
    return struct.pack('>I', 256) + b'\0' * 252 + resource


def lzvn_fork(data):
    chunk = lzvn_literals(data)
    return struct.pack('<II', 8, 8 + len(chunk)) + chunk


def hfsplus_decmpfs():
    text = lambda n: (b'Every sector but the bad one is kept. ' * 40)[:n]
    files = []  # (name, attribute value, data fork, resource fork)
    files.append(('raw9.txt', decmpfs(9, 300) + b'\xcc' + text(300), b'', b''))
    files.append(('sparse5.bin', decmpfs(5, 5000), b'', b''))
    files.append(('zlib3.txt', decmpfs(3, 1200) + zlib.compress(text(1200)), b'', b''))
    files.append(('zlib4.txt', decmpfs(4, 1500), b'', zlib_fork(text(1500))))
    files.append(('lzvn7.txt', decmpfs(7, 700) + lzvn_literals(text(700)), b'', b''))
    files.append(('lzvn8.txt', decmpfs(8, 900), b'', lzvn_fork(text(900))))
    files.append(('plain.txt', None, text(5000), b''))
    return hfsplus_volume(files, BLOCKS)


def hfsplus_volume(files, blocks):
    """An HFS+ volume of `blocks` blocks holding the files (name, com.apple.decmpfs attribute
    value or None, data fork, resource fork) in one folder, "Compressed"."""
    image = bytearray(blocks * BLOCK)
    next_block = 7
    catalog, attributes = [], []
    root_id = 2
    cnid = 16
    entries = []
    for name, attr, data, rsrc in files:
        forks = []
        for content in (data, rsrc):
            count = (len(content) + BLOCK - 1) // BLOCK
            image[next_block * BLOCK:next_block * BLOCK + len(content)] = content
            forks.append(fork(len(content), next_block, count) if content else fork(0, 0, 0))
            next_block += count
        data_fork, rsrc_fork = forks
        flags = 0x0002 | (0x0004 if attr is not None else 0)
        owner_flags = 0x20 if attr is not None else 0
        perms = struct.pack('>IIBBHI', 99, 99, 0, owner_flags, 0o100644, 0)
        record = struct.pack('>hHII', 2, flags, 0, cnid) + struct.pack('>5I', *([0x7C000000] * 5)) + perms + \
            b'TEXTttxt' + b'\0' * 8 + b'\0' * 16 + struct.pack('>II', 0, 0) + data_fork + rsrc_fork
        assert len(record) == 248
        entries.append((cnid, name, record))
        if attr is not None:
            aname = 'com.apple.decmpfs'
            key = struct.pack('>HHIIH', 12 + 2 * len(aname), 0, cnid, 0, len(aname)) + aname.encode('utf-16-be')
            value = struct.pack('>III I', 0x10, 0, 0, len(attr)) + attr
            if len(value) % 2:
                value += b'\0'
            attributes.append(((cnid, aname), key + value))
        cnid += 1
    assert next_block <= blocks - 1

    def ckey(parent, name):
        k = struct.pack('>I', parent) + uni(name)
        return struct.pack('>H', len(k)) + k

    perms = struct.pack('>IIBBHI', 99, 99, 0, 0, 0o040755, 0)
    folder = struct.pack('>hHII', 1, 0, len(files), root_id) + struct.pack('>5I', *([0x7C000000] * 5)) + perms + \
        b'\0' * 32 + struct.pack('>II', 0, 0)
    assert len(folder) == 88
    catalog.append(((1, 'Compressed'), ckey(1, 'Compressed') + folder))
    catalog.append(((2, ''), ckey(2, '') + struct.pack('>hhI', 3, 0, 1) + uni('Compressed')))
    for id_, name, record in entries:
        catalog.append(((2, name.upper()), ckey(2, name) + record))
        catalog.append(((id_, ''), ckey(id_, '') + struct.pack('>hhI', 4, 0, 2) + uni(name)))
    catalog.sort(key=lambda e: e[0])
    attributes.sort(key=lambda e: e[0])

    # Blocks: 0 headers, 1 allocation file, 2 extents tree, 3-4 catalog, 5-6 attributes.
    used = next_block
    bitmap = bytearray(BLOCK)
    for b in list(range(used)) + [blocks - 1]:
        bitmap[b // 8] |= 0x80 >> (b % 8)
    image[1 * BLOCK:2 * BLOCK] = bitmap
    image[2 * BLOCK:3 * BLOCK] = header_node(0, 0, 0, 0, 0, 1, 10, 0, 0, 2)
    image[3 * BLOCK:4 * BLOCK] = header_node(1, 1, len(catalog), 1, 1, 2, 516, 0, 0xCF, 6)
    image[4 * BLOCK:5 * BLOCK] = node(-1, 1, [r for _, r in catalog])
    image[5 * BLOCK:6 * BLOCK] = header_node(1, 1, len(attributes), 1, 1, 2, 266, 0, 0, 6)
    image[6 * BLOCK:7 * BLOCK] = node(-1, 1, [r for _, r in attributes])

    vh = struct.pack('>2sHIIIIIIIIIIIIIIIIIQ', b'H+', 4, 0x100, 0x31302E30, 0, 0x7C000000, 0x7C000000, 0, 0,
                     len(files), 0, BLOCK, blocks, blocks - used - 1, used, BLOCK, BLOCK, cnid, 1, 1)
    vh += b'\0' * 32
    vh += fork(BLOCK, 1, 1) + fork(BLOCK, 2, 1) + fork(2 * BLOCK, 3, 2) + fork(2 * BLOCK, 5, 2) + fork(0, 0, 0)
    assert len(vh) == 512
    image[1024:1536] = vh
    image[len(image) - 1024:len(image) - 512] = vh
    return bytes(image)


def hfs_seeds():
    image = hfsplus_decmpfs()
    write('hfs_scan', 'hfsplus-decmpfs.img', image)
    per_block = BLOCK // 512
    # A sector of the catalog's leaf, of the attributes' leaf and of the first resource fork.
    runs = [(4 * per_block + 1, 1), (6 * per_block, 1), (7 * per_block, 2)]
    write('hfs_scan', 'hfsplus-decmpfs.img-failing', failing(runs, image))
    write('hfs_scan', 'hfsplus-decmpfs.img-gone', failing(runs, image, gone=True))


def hfs_fork_seeds():
    """An HFS+ volume holding a file of 8 KiB with a resource fork of 68 KiB, more than an
    extended attribute holds (so its recovery writes it in the file's companion), and one
    compressed file; with a sector of the file's data failing, so that the fork goes beside
    its partial copy."""
    data = patterned('forked.bin', 8 * 1024 - 100)
    rsrc = patterned('forked.bin fork', 68 * 1024 + 10)
    files = [('forked.bin', None, data, rsrc), ('raw9.txt', decmpfs(9, 60) + b'\xcc' + b'raw ' * 15, b'', b'')]
    image = hfsplus_volume(files, 28)
    write('hfs_scan', 'hfsplus-large-fork.img', image)
    # The data fork's blocks follow the volume's structures (blocks 0 to 6).
    write('hfs_scan', 'hfsplus-large-fork.img-failing-data', failing([(7 * BLOCK // 512 + 9, 1)], image))


# ---- APFS with block 0 lost ----

def apfs_seeds():
    with gzip.open(os.path.join(TOP, 'tests/data/real/dfvfs-apfs.raw.gz')) as f:
        container = f.read()
    used = max(i for i in range(len(container) // 4096) if any(container[i * 4096:(i + 1) * 4096])) + 1
    cut = container[:used * 4096]
    write('apfs_scan', 'dfvfs-apfs-block0-zeroed', b'\0' * 4096 + cut[4096:])
    write('apfs_scan', 'dfvfs-apfs-block0-failing', failing([(0, 8)], cut))
    apfs_data_seeds(cut)


def fletcher64(block):
    s1 = s2 = 0
    for (word,) in struct.iter_unpack('<I', block[8:]):
        s1 = (s1 + word) % 0xFFFFFFFF
        s2 = (s2 + s1) % 0xFFFFFFFF
    c1 = 0xFFFFFFFF - ((s1 + s2) % 0xFFFFFFFF)
    c2 = 0xFFFFFFFF - ((s1 + c1) % 0xFFFFFFFF)
    return c1 | c2 << 32


def apfs_data_seeds(container):
    """The cut container with a sector failing in each of its last blocks that hold data but
    no object (no valid checksum): its files' data, so that the recovery fills it."""
    blocks = []
    for i in range(1, len(container) // 4096):
        block = container[i * 4096:(i + 1) * 4096]
        if any(block) and struct.unpack_from('<Q', block)[0] != fletcher64(block):
            blocks.append(i)
    for i in blocks[-6:]:
        write('apfs_scan', 'dfvfs-apfs-failing-data-%d' % i, failing([(i * 8, 1)], container))


# ---- Deep scan ----

def deep_scan_seeds():
    for name in ('jpeg', 'mixed'):
        path = os.path.join(CORPUS, 'deep_scan', name)
        if not os.path.exists(path):
            continue
        with open(path, 'rb') as f:
            medium = f.read()
        sectors = max(1, len(medium) // 512)
        write('deep_scan', 'failing-' + name, failing([(sectors // 3, 1), (sectors // 2, 3)], medium))


# ---- Other file systems ----

def file_system_seeds():
    for harness, name in (('exfat', 'exfat-small.img'), ('fat', 'fat12-64k.img'), ('mfs', 'mfs-small.img'),
                          ('ntfs', 'mkntfs-2m-tree-head.bin')):
        with open(os.path.join(CORPUS, harness, name), 'rb') as f:
            medium = f.read()
        sectors = len(medium) // 512
        # Its first sector, one a quarter in (its structures) and two past the middle (its files).
        runs = [(0, 1), (sectors // 4, 1), (sectors // 2 + 1, 2)]
        write(harness, name + '-failing', failing(runs, medium))


def failing_medium_of(seed):
    """The medium of a seed written by failing()."""
    return seed[5 + 4 * seed[4]:]


def sectors_with_data(medium, past=1):
    return [i for i in range(past, len(medium) // 512) if any(medium[i * 512:(i + 1) * 512])]


def one_sector_seeds():
    for harness, name, limit in (('exfat', 'exfat-small.img', 8), ('fat', 'fat12-64k.img', 8), ('mfs', 'mfs-small.img', 8),
                                 ('ntfs', 'mkntfs-2m-tree-head.bin', 8), ('hfs_scan', 'hfsplus-decmpfs.img', 6),
                                 ('apfs_scan', 'dfvfs-apfs-block0-failing', 6)):
        with open(os.path.join(CORPUS, harness, name), 'rb') as f:
            medium = f.read()
        if name.endswith('-failing'):
            # The container as it is, without the failing sectors at its head.
            name = 'dfvfs-apfs'
            medium = failing_medium_of(medium)
        # Past the volume's first 4 KiB: its boot sector and, for HFS+, its header.
        candidates = sectors_with_data(medium, past=8 if harness in ('hfs_scan', 'apfs_scan') else 1)
        if len(candidates) > limit:
            step = len(candidates) / limit
            candidates = [candidates[int(i * step + step / 2)] for i in range(limit)]
        for sector in candidates:
            write(harness, '%s-failing-at-%d' % (name, sector), failing([(sector, 1)], medium))


def ntfs_mirror_seeds():
    with open(os.path.join(CORPUS, 'ntfs', 'mkntfs-2m-tree-head.bin'), 'rb') as f:
        medium = bytearray(f.read())
    # 512-byte clusters, the MFT at cluster 32 with records of two sectors; sectors 17 to 31
    # are free.
    assert medium[13] == 1 and struct.unpack_from('<Q', medium, 0x30)[0] == 32
    assert not any(medium[20 * 512:28 * 512])
    struct.pack_into('<Q', medium, 0x38, 20)
    medium[20 * 512:28 * 512] = medium[32 * 512:40 * 512]
    # Record 0 keeps fewer than 512 bytes in use: its second sector is slack.
    assert struct.unpack_from('<I', medium, 32 * 512 + 24)[0] < 512
    for what, at in (('differs-in-failing-sector', 1000), ('differs-in-readable-sector', 300)):
        changed = bytearray(medium)
        changed[20 * 512 + at] ^= 0x5A
        write('ntfs', 'mkntfs-2m-tree-head.bin-mirror-' + what, failing([(33, 1)], bytes(changed)))


def mfs_files_seeds():
    """The 400 KiB MFS volume of tests/data (eight files with data and resource forks) with
    one sector failing in its files, spread over them."""
    with gzip.open(os.path.join(TOP, 'tests/data/images/mfs-400k.img.gz')) as f:
        medium = f.read()
    # Past its directory: the files' allocation blocks.
    candidates = sectors_with_data(medium, past=24)
    step = len(candidates) / 6
    for sector in [candidates[int(i * step + step / 2)] for i in range(6)]:
        write('mfs', 'mfs-400k.img-failing-at-%d' % sector, failing([(sector, 1)], medium))


def mfs_fork_seeds():
    """A 100 KiB MFS volume (tests/data/tools/mkmfs.py) holding a file of 8 KiB with a resource
    fork of 68 KiB (written in the file's companion) and a small file; with a sector of the
    large file's data failing, so that the fork goes beside its partial copy."""
    sys.path.insert(0, os.path.join(TOP, 'tests', 'data', 'tools'))
    import mkmfs
    files = [{'name': 'Forked', 'data': patterned('Forked', 8 * 1024 - 100),
              'rsrc': patterned('Forked fork', 68 * 1024 + 10), 'type': 'TEXT', 'creator': 'ttxt'},
             {'name': 'Small', 'data': patterned('Small', 700), 'type': 'TEXT', 'creator': 'ttxt'}]
    image, _, table = mkmfs.make(files, label='Forks', sectors=200)
    write('mfs', 'mfs-large-fork.img', image)
    # Allocation blocks of 1 KiB from sector 16, numbered from 2.
    data = 16 + (table[0]['data_start_block'] - 2) * 2
    write('mfs', 'mfs-large-fork.img-failing-data', failing([(data + 5, 1)], image))


def fat_many_files():
    """A 296 KiB FAT12 volume: 40 small files in the root, a folder of 6 more, and files of 72,
    80 and 88 KiB (each over what a recovery hands to its copy threads); every byte says which
    file and where it is. Small, because every byte of a seed is an input byte the fuzzer
    copies, hashes and mutates: the volume is only as large as the copy threads need. None
    when the tools are missing."""
    if not (shutil.which('mkfs.fat') and shutil.which('mcopy') and shutil.which('mmd')):
        return None
    with tempfile.TemporaryDirectory() as tmp:
        image = os.path.join(tmp, 'fat.img')
        with open(image, 'wb') as f:
            f.truncate(296 * 1024)
        subprocess.run(['mkfs.fat', '--invariant', '-i', '5EED0296', '-n', 'MANY', '-F', '12', '-s', '2', '-r', '64',
                        image],
                       check=True, stdout=subprocess.DEVNULL)
        env = dict(os.environ, MTOOLS_SKIP_CHECK='1', SOURCE_DATE_EPOCH='1700000000', TZ='UTC')
        subprocess.run(['mmd', '-i', image, '::/Folder'], check=True, env=env)

        def put(name, size, target):
            path = os.path.join(tmp, name)
            line = ('%s byte ' % name).encode()
            body = b''.join(line + b'%07d\n' % i for i in range(0, size, len(line) + 8))[:size]
            with open(path, 'wb') as f:
                f.write(body)
            os.utime(path, (1700000000, 1700000000))
            subprocess.run(['mcopy', '-m', '-i', image, path, target], check=True, env=env)

        for i in range(40):
            put('small%02d.txt' % i, 100 + 21 * i, '::/')
        for i in range(6):
            put('inner%d.txt' % i, 500 + 100 * i, '::/Folder/')
        for i, kib in enumerate((72, 80, 88)):
            put('large%d.bin' % i, kib * 1024, '::/')
        with open(image, 'rb') as f:
            return f.read()


def copy_thread_seeds():
    medium = fat_many_files()
    if medium is None:
        return
    write('fat', 'fat12-many-files.img', medium)
    # Where the FAT's first copy, the folder's entries and the largest file near its end lie
    # (past the 64 KiB the harness reads of each file before the recovery, with readable
    # sectors behind it, so that the recovery's kernel copy is the first to meet the sector
    # and must go on past it).
    fat_sector = struct.unpack_from('<H', medium, 14)[0]
    folder = medium.find(b'INNER0  TXT')
    large = medium.find(b'large2.bin byte 0000000') + 80 * 1024
    assert folder > 0 and large > 0
    for what, sector in (('fat', fat_sector), ('folder', folder // 512), ('large-file', large // 512)):
        write('fat', 'fat12-many-files.img-failing-%s' % what, failing([(sector, 1)], medium))
    # A run of sectors over the end of one large file and the start of the next.
    second = medium.find(b'large1.bin byte 0000000')
    write('fat', 'fat12-many-files.img-failing-two-files', failing([(second // 512 - 2, 4)], medium))
    # The second FAT disagrees with the first where the first's sector fails: its entry for the
    # 73rd cluster of large1.bin skips the next cluster. The harness gives every copy the first
    # one's bytes, so the chains read from the second copy are those the whole read gives.
    sector_bytes, cluster_sectors, reserved, fats = struct.unpack_from('<HBHB', medium, 11)
    fat_bytes = struct.unpack_from('<H', medium, 22)[0] * sector_bytes
    data_start = (reserved * sector_bytes + fats * fat_bytes + struct.unpack_from('<H', medium, 17)[0] * 32)
    cluster = (second - data_start) // (cluster_sectors * sector_bytes) + 2 + 72
    skipped = bytearray(medium)
    at = reserved * sector_bytes + fat_bytes + cluster * 3 // 2
    entry = struct.unpack_from('<H', skipped, at)[0]
    entry = (entry & 0x000F) | ((cluster + 2) << 4) if cluster & 1 else (entry & 0xF000) | (cluster + 2)
    struct.pack_into('<H', skipped, at, entry)
    write('fat', 'fat12-many-files.img-second-fat-differs-failing-fat',
          failing([((reserved * sector_bytes + cluster * 3 // 2) // 512, 1)], bytes(skipped)))


def patterned(name, size):
    """size bytes that say, in each line, which file and where they are."""
    line = ('%s byte ' % name).encode()
    return b''.join(line + b'%07d\n' % i for i in range(0, size, len(line) + 8))[:size]


# Enough files that a recovery of the whole volume hands its large ones to the copy threads.
SMALL_FILES = 34


class ExfatVolume:
    """A volume of mkfs.exfat (1 KiB clusters) of `kib` KiB, its serial number fixed (mkfs.exfat
    takes it from the clock) and both boot regions' checksums made again; its geometry, and
    where its root folder's entries end."""

    def __init__(self, tmp, kib, label, serial):
        image = os.path.join(tmp, 'exfat.img')
        with open(image, 'wb') as f:
            f.truncate(kib * 1024)
        subprocess.run(['mkfs.exfat', '-L', label, '-c', '1K', '-b', '4K', image], check=True,
                       stdout=subprocess.DEVNULL)
        with open(image, 'rb') as f:
            medium = bytearray(f.read())
        self.sector = sector = 1 << medium[0x6C]
        self.cluster = sector << medium[0x6D]
        self.fat = struct.unpack_from('<I', medium, 0x50)[0] * sector
        heap, self.count, self.root = struct.unpack_from('<III', medium, 0x58)
        self.heap = heap * sector
        struct.pack_into('<I', medium, 0x64, serial)
        checksum = 0
        for i in range(11 * sector):
            if i not in (106, 107, 112):
                checksum = ((((checksum & 1) << 31) | (checksum >> 1)) + medium[i]) & 0xFFFFFFFF
        medium[11 * sector:12 * sector] = struct.pack('<I', checksum) * (sector // 4)
        medium[12 * sector:24 * sector] = medium[:12 * sector]
        self.medium = medium
        self.slot = self.at(self.root)
        self.bitmap = None
        while medium[self.slot] != 0:
            if medium[self.slot] == 0x81:
                self.bitmap = self.at(struct.unpack_from('<I', medium, self.slot + 20)[0])
            self.slot += 32
        assert self.bitmap is not None and struct.unpack_from('<I', medium, self.fat + 4 * self.root)[0] == 0xFFFFFFFF

    def at(self, c):
        return self.heap + (c - 2) * self.cluster

    def allocate(self, c):
        byte, bit = self.bitmap + (c - 2) // 8, 1 << ((c - 2) % 8)
        assert not self.medium[byte] & bit
        self.medium[byte] |= bit


def exfat_large_file():
    """A 448 KiB exFAT volume (mkfs.exfat, 1 KiB clusters, its serial number fixed) holding
    SMALL_FILES small files and one of 150 KiB, each in consecutive clusters without a FAT
    chain, written here in its root folder (grown to four chained clusters); and the offset of
    the large file's first byte. None when mkfs.exfat is missing."""
    if not shutil.which('mkfs.exfat'):
        return None
    with tempfile.TemporaryDirectory() as tmp:
        volume = ExfatVolume(tmp, 448, 'REACH', 0x5EED0448)
    medium, cluster, fat, count, root, slot = (volume.medium, volume.cluster, volume.fat, volume.count, volume.root,
                                               volume.slot)
    at, allocate = volume.at, volume.allocate

    # The root folder grows by chained clusters to hold every file's entries.
    files = [('small%02d.txt' % i, 200 + 7 * i) for i in range(SMALL_FILES)] + [('big.bin', 150 * 1024 + 300)]
    sys.path.insert(0, os.path.join(TOP, 'tests', 'support', 'tools'))
    import mkexfat_fragmented
    entries = b''
    chain = [root]
    while slot - at(root) + sum(32 * 3 for _ in files) > len(chain) * cluster:
        chain.append(chain[-1] + 1)
        allocate(chain[-1])
        struct.pack_into('<I', medium, fat + 4 * chain[-2], chain[-1])
        struct.pack_into('<I', medium, fat + 4 * chain[-1], 0xFFFFFFFF)
    assert chain == list(range(root, root + len(chain)))
    # Each file in consecutive clusters without a chain: the small ones behind the root
    # folder, the large one near the heap's end.
    following = chain[-1] + 1
    start = None
    for name, size in files:
        clusters = (size + cluster - 1) // cluster
        first = following if name != 'big.bin' else count + 1 - clusters - 8
        following += clusters if name != 'big.bin' else 0
        medium[at(first):at(first) + size] = patterned(name, size)
        for c in range(first, first + clusters):
            allocate(c)
        entries += mkexfat_fragmented.file_set(name, first, size, True)
        if name == 'big.bin':
            start = at(first)
    medium[slot:slot + len(entries)] = entries
    return bytes(medium), start


def exfat_chained_seeds():
    """A 256 KiB exFAT volume holding a file of five clusters whose FAT chain skips a cluster
    (which holds a small file's bytes), its entries in the FAT's second sector, apart from the
    root folder's; as it is and with that FAT sector failing. A recovery that took the
    unreadable chain for consecutive clusters would copy the small file's bytes under its name."""
    if not shutil.which('mkfs.exfat'):
        return
    with tempfile.TemporaryDirectory() as tmp:
        volume = ExfatVolume(tmp, 256, 'CHAIN', 0x5EED0256)
    sys.path.insert(0, os.path.join(TOP, 'tests', 'support', 'tools'))
    import mkexfat_fragmented
    medium, cluster = volume.medium, volume.cluster
    first = volume.sector // 4 + 20
    chain = [first, first + 1, first + 3, first + 4, first + 5]
    between = first + 2
    assert chain[-1] <= volume.count + 1
    size = len(chain) * cluster - 100
    body = patterned('chained.bin', size)
    for k, c in enumerate(chain):
        piece = body[k * cluster:(k + 1) * cluster]
        medium[volume.at(c):volume.at(c) + len(piece)] = piece
        volume.allocate(c)
        struct.pack_into('<I', medium, volume.fat + 4 * c, chain[k + 1] if k + 1 < len(chain) else 0xFFFFFFFF)
    small = patterned('between.bin', cluster - 10)
    medium[volume.at(between):volume.at(between) + len(small)] = small
    volume.allocate(between)
    entries = (mkexfat_fragmented.file_set('chained.bin', first, size, False) +
               mkexfat_fragmented.file_set('between.bin', between, len(small), True))
    assert volume.slot + len(entries) <= volume.at(volume.root) + cluster
    medium[volume.slot:volume.slot + len(entries)] = entries
    fat_sector = (volume.fat + 4 * first) // 512
    assert fat_sector != (volume.fat + 4 * volume.root) // 512
    write('exfat', 'exfat-chained.img', bytes(medium))
    write('exfat', 'exfat-chained.img-failing-fat', failing([(fat_sector, 1)], bytes(medium)))


def ntfs_large_file():
    """The start of a 2 MiB NTFS volume holding SMALL_FILES small files and one of 220 KiB
    (see ntfs_volume), and the offset of the large file's first byte."""
    made = ntfs_volume(SMALL_FILES, 'big.bin', patterned('big.bin', 220 * 1024 - 100))
    return None if made is None else (made[0], made[1][''])


def ntfs_volume(small_files, name, content, streams=()):
    """The start of a 2 MiB NTFS volume (mkntfs, 4 KiB clusters) holding small_files small
    files (resident) and the file `name` of `content` (ntfscp) with its named streams (name,
    bytes), its data and each stream non-resident in one run, moved from where ntfs-3g put
    them (past 1 MiB) to the free clusters from 169 on (and so in $Bitmap), up to the last
    run's end; and the offset of each one's first byte, by stream name ('' for the data). Its
    serial number and time stamps are fixed. None when the tools are missing."""
    if not (shutil.which('mkntfs') and shutil.which('ntfscp')):
        return None
    # The times mkntfs and ntfscp stamp (NTFS counts 100 ns from 1601), bounded.
    filetime = lambda t: int((t + 11644473600) * 10 ** 7)
    made_from = filetime(time.time() - 2)
    with tempfile.TemporaryDirectory() as tmp:
        image = os.path.join(tmp, 'ntfs.img')
        data = os.path.join(tmp, 'content')
        with open(image, 'wb') as f:
            f.truncate(2 << 20)
        with open(data, 'wb') as f:
            f.write(content)
        quiet = dict(check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(['mkntfs', '-F', '-f', '-q', '-s', '512', '-c', '4096', image], **quiet)
        for i in range(small_files):
            small = os.path.join(tmp, 'small%02d.txt' % i)
            with open(small, 'wb') as f:
                f.write(patterned('small%02d.txt' % i, 200 + 7 * i))
            subprocess.run(['ntfscp', '-f', image, small, 'small%02d.txt' % i], **quiet)
        subprocess.run(['ntfscp', '-f', image, data, name], **quiet)
        for stream, stream_content in streams:
            with open(data, 'wb') as f:
                f.write(stream_content)
            subprocess.run(['ntfscp', '-f', '-N', stream, image, data, name], **quiet)
        info = subprocess.run(['ntfsinfo', '-F', name, image], check=True, capture_output=True, text=True).stdout
        inode = int(info.split('Dumping Inode ')[1].split()[0])
        with open(image, 'rb') as f:
            medium = bytearray(f.read())
    made_until = filetime(time.time() + 2)
    # Every stamp of this run, and the serial number, fixed: the same volume every time. The
    # records' last two bytes of each sector are taken back from their update sequence
    # arrays meanwhile, so that stamps across them are seen.
    records = []
    for at in range(0, len(medium), 512):
        if medium[at:at + 4] in (b'FILE', b'INDX'):
            usa, count = struct.unpack_from('<HH', medium, at + 4)
            for i in range(1, count):
                end = at + i * 512 - 2
                medium[end:end + 2] = medium[at + usa + 2 * i:at + usa + 2 * i + 2]
            records.append((at, usa, count))
    for at in range(0, len(medium) - 7, 4):
        if made_from <= struct.unpack_from('<Q', medium, at)[0] <= made_until:
            struct.pack_into('<Q', medium, at, filetime(1700000000))
    for at, usa, count in records:
        for i in range(1, count):
            end = at + i * 512 - 2
            medium[at + usa + 2 * i:at + usa + 2 * i + 2] = medium[end:end + 2]
            medium[end:end + 2] = medium[at + usa:at + usa + 2]
    struct.pack_into('<Q', medium, 0x48, 0x5EED02200000CAFE)
    cluster = struct.unpack_from('<H', medium, 11)[0] * medium[13]
    mft = struct.unpack_from('<Q', medium, 0x30)[0] * cluster
    record = mft + inode * 1024
    # The MFT grew in place behind its start: one run holds every record.
    assert cluster == 4096 and medium[record:record + 4] == b'FILE' and medium[mft + 6 * 1024:mft + 6 * 1024 + 4] == b'FILE'
    # $Bitmap (record 6, one run) gives the new clusters, not the old: free clusters are
    # looked through for lost records.
    bitmap_record = mft + 6 * 1024
    attribute = bitmap_record + struct.unpack_from('<H', medium, bitmap_record + 20)[0]
    while struct.unpack_from('<I', medium, attribute)[0] != 0x80:
        attribute += struct.unpack_from('<I', medium, attribute + 4)[0]
    run = attribute + struct.unpack_from('<H', medium, attribute + 0x20)[0]
    assert medium[attribute + 8] == 1 and medium[run] & 0xF == 1
    bitmap = int.from_bytes(medium[run + 2:run + 2 + (medium[run] >> 4)], 'little', signed=True) * cluster
    first = 169
    starts = {}
    attribute = record + struct.unpack_from('<H', medium, record + 20)[0]
    while struct.unpack_from('<I', medium, attribute)[0] != 0xFFFFFFFF:
        kind, size = struct.unpack_from('<II', medium, attribute)
        if kind != 0x80:
            attribute += size
            continue
        named = medium[attribute + 9]
        stream = bytes(medium[attribute + struct.unpack_from('<H', medium, attribute + 10)[0]:][:2 * named]).decode('utf-16-le')
        pairs = attribute + struct.unpack_from('<H', medium, attribute + 0x20)[0]
        # One run: a byte of length and two of offset, then the list's end, in the record's
        # first sector (whose last two bytes the update sequence array holds).
        assert medium[attribute + 8] == 1 and medium[pairs] == 0x21 and medium[pairs + 4] == 0
        assert (pairs - record) + 5 <= 510
        length = medium[pairs + 1]
        old = struct.unpack_from('<h', medium, pairs + 2)[0]
        assert length * cluster >= struct.unpack_from('<Q', medium, attribute + 0x30)[0]
        assert not any(medium[first * cluster:(first + length) * cluster])
        medium[first * cluster:(first + length) * cluster] = medium[old * cluster:(old + length) * cluster]
        medium[old * cluster:(old + length) * cluster] = bytes(length * cluster)
        struct.pack_into('<h', medium, pairs + 2, first)
        for c in range(length):
            assert not medium[bitmap + (first + c) // 8] & (1 << ((first + c) % 8))
            medium[bitmap + (old + c) // 8] &= ~(1 << ((old + c) % 8)) & 0xFF
            medium[bitmap + (first + c) // 8] |= 1 << ((first + c) % 8)
        starts[stream] = first * cluster
        first += length
        attribute += size
    end = max(first * cluster, record + 1024)
    return bytes(medium[:end]), starts


def ntfs_stream_seeds():
    """An NTFS volume holding a file of 48 KiB with a named stream of 100 KiB (more than an
    extended attribute holds, so its recovery writes it in a stream file); with a sector of
    the file's data failing, so that the stream goes beside its partial copy."""
    made = ntfs_volume(2, 'f.bin', patterned('f.bin', 48 * 1024),
                       [('big', patterned('f.bin:big', 100 * 1024))])
    if made is None:
        return
    medium, starts = made
    write('ntfs', 'mkntfs-2m-stream-head.bin', medium)
    write('ntfs', 'mkntfs-2m-stream-head.bin-failing-data', failing([((starts[''] + 20 * 1024) // 512, 1)], medium))


def large_file_seeds():
    """The exFAT and NTFS volumes of one large file, as they are and with a sector of the file
    failing past what the harness reads of it before the recovery (its first 64 KiB, and for
    NTFS the 128 KiB the medium's cache reads ahead behind them), so that the recovery's kernel
    copy is the first to meet it."""
    for harness, name, made, into in (('exfat', 'exfat-large-file.img', exfat_large_file(), 100),
                                      ('ntfs', 'mkntfs-2m-large-file-head.bin', ntfs_large_file(), 200)):
        if made is None:
            continue
        medium, start = made
        write(harness, name, medium)
        write(harness, name + '-failing-in-file', failing([((start + into * 1024) // 512, 1)], medium))


def ntfs_resident_tail_seed():
    """The NTFS volume of one large file with the second sector of the first record whose
    resident unnamed $DATA starts in its first sector and ends in its second failing."""
    path = os.path.join(CORPUS, 'ntfs', 'mkntfs-2m-large-file-head.bin')
    if not os.path.exists(path):
        return
    with open(path, 'rb') as f:
        medium = f.read()
    cluster = struct.unpack_from('<H', medium, 11)[0] * medium[13]
    mft = struct.unpack_from('<Q', medium, 48)[0] * cluster
    per = struct.unpack_from('<b', medium, 64)[0]
    size = per * cluster if per > 0 else 1 << -per
    for at in range(mft, len(medium) - size + 1, size):
        record = bytearray(medium[at:at + size])
        if record[:4] != b'FILE':
            continue
        array, count = struct.unpack_from('<HH', record, 4)
        for k in range(1, count):
            record[k * 512 - 2:k * 512] = record[array + 2 * k:array + 2 * k + 2]
        a = struct.unpack_from('<H', record, 20)[0]
        while a + 24 <= size:
            kind, length = struct.unpack_from('<II', record, a)
            if kind == 0xFFFFFFFF or length == 0:
                break
            if kind == 0x80 and record[a + 8] == 0 and record[a + 9] == 0:
                value_length, value_offset = struct.unpack_from('<IH', record, a + 16)
                if a + value_offset < 512 < a + value_offset + value_length:
                    sector = at // 512 + 1
                    write('ntfs', 'mkntfs-2m-large-file-head.bin-resident-tail-failing-at-%d' % sector,
                          failing([(sector, 1)], medium))
                    return
            a += length


def bmp(width, height, rng):
    """A 24-bit BMP of seeded random pixels."""
    row = (width * 3 + 3) // 4 * 4
    pixels = bytes(rng.randrange(256) for _ in range(row * height))
    return (b'BM' + struct.pack('<IHHI', 54 + len(pixels), 0, 0, 54) +
            struct.pack('<IiiHHIIiiII', 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0) + pixels)


def deep_scan_many_files():
    """32 small BMPs, each at a sector's start, then one of 105 KiB: enough carved files that
    their recovery hands the large one to the copy threads; as it is and with a sector of the
    large one failing (the deep scan reads every sector, so its recovery knows it already)."""
    rng = random.Random(4096)
    medium = b''
    for _ in range(32):
        image = bmp(8, 8, rng)
        medium += image + bytes(-len(image) % 512)
    start = len(medium)
    medium += bmp(200, 180, rng)
    medium += bytes(-len(medium) % 512)
    write('deep_scan', 'bmp-many-files', medium)
    write('deep_scan', 'failing-bmp-many-files', failing([((start + 90 * 1024) // 512, 1)], medium))


# ---- The map of unreadable sectors and the error list ----

def map_seeds():
    rng = random.Random(84)
    for n in range(4):
        write('unreadable_map', 'steps-%d' % n, bytes(rng.randrange(256) for _ in range(600 + 300 * n)))


if __name__ == '__main__':
    udif_seeds()
    hfs_seeds()
    hfs_fork_seeds()
    apfs_seeds()
    deep_scan_seeds()
    file_system_seeds()
    one_sector_seeds()
    copy_thread_seeds()
    large_file_seeds()
    ntfs_stream_seeds()
    exfat_chained_seeds()
    ntfs_resident_tail_seed()
    deep_scan_many_files()
    mfs_files_seeds()
    mfs_fork_seeds()
    ntfs_mirror_seeds()
    map_seeds()
