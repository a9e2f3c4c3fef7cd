"""The crash states that POSIX allows after a recorded run, in the manner of ALICE (Pillai et
al., OSDI 2014): the run's operations (crash_trace.py) applied up to a crash point, keeping all
that a sync made durable and any subset of the rest that a file system may have written.

The model, per crash point k (the power cut just before operation k):
- Names (create, mkdir, rename, link, unlink, rmdir) reach the disk in the order they were
  made, as every journaling file system commits them: some prefix of them, at least every one
  that a sync made durable before k (an fsync of its folder, or a syncfs or sync).
- Bytes (a write, a truncation, a file's time) reach the disk or not each on its own, whatever
  became of the names: a write may be lost, cut short, or leave zeros where its bytes were to
  be (the size written, the blocks not), unless an fsync or fdatasync of its file, or a syncfs,
  made it durable before k.
A file's sync never makes its name durable (POSIX asks a sync of the folder for that), nor does
anything but a sync order bytes against names: exactly the freedom that XFS, ext4 with
noauto_da_alloc, and network file systems use.

States made for each crash point: every name up to k with every unsynced write lost ("lost"),
the same with every unsynced write left as zeros ("zeros"), the fewest names with every write
kept ("kept"); then a number of random ones (a random crash point, number of names and fate of
each unsynced write), from a seed that a failure prints.
"""
import os
import random


class Inode:
    def __init__(self, base=b"", mtime=0):
        self.base, self.mtime, self.ops = base, mtime, []


class Namespace:
    """Names to inodes, and folders, beneath one root; the inodes are shared by the copies."""

    def __init__(self, inodes, files=None, dirs=None):
        self.inodes = inodes
        self.files = dict(files or {})
        self.dirs = set(dirs or ())

    @classmethod
    def scan(cls, root):
        """The tree as it stands, taken as durable (the caller syncs it first)."""
        root = os.path.realpath(root)
        ns, seen = cls({}), {}
        ns.dirs.add(root)
        for where, dirs, files in os.walk(root):
            for d in dirs:
                ns.dirs.add(os.path.join(where, d))
            for f in files:
                path = os.path.join(where, f)
                st = os.lstat(path)
                if st.st_ino not in seen:
                    with open(path, "rb") as h:
                        seen[st.st_ino] = len(ns.inodes)
                        ns.inodes[len(ns.inodes)] = Inode(h.read(), st.st_mtime_ns)
                ns.files[path] = seen[st.st_ino]
        return ns

    def copy(self):
        return Namespace(self.inodes, self.files, self.dirs)

    def is_dir(self, path):
        return path in self.dirs

    def exists(self, path):
        return path in self.files or path in self.dirs

    def inode(self, path):
        return self.files[path]

    def new_inode(self, ts):
        n = len(self.inodes)
        self.inodes[n] = Inode(b"", int(ts * 1e9))
        return n

    def apply(self, op):
        k = op.kind
        if k == "create":
            self.files[op.path] = op.inode
        elif k == "mkdir":
            self.dirs.add(op.path)
        elif k == "rmdir":
            self.dirs.discard(op.path)
        elif k == "unlink":
            self.files.pop(op.path, None)
        elif k == "link":
            if op.src in self.files:
                self.files[op.dst] = self.files[op.src]
        elif k == "rename":
            self._rename(op.src, op.dst)
        elif k == "exchange":
            a, b = self.files.get(op.src), self.files.get(op.dst)
            if a is not None and b is not None:
                self.files[op.src], self.files[op.dst] = b, a
        elif k in ("write", "trunc", "mtime"):
            self.inodes[op.inode].ops.append(op)  # read once from the trace; walks skip them

    def _rename(self, src, dst):
        if src == dst:
            return
        if src in self.files:
            self.files[dst] = self.files.pop(src)
            return
        if src not in self.dirs:
            return
        moved = lambda p: p == src or p.startswith(src + "/")
        self.dirs = {dst + p[len(src):] if moved(p) else p for p in self.dirs}
        self.files = {dst + p[len(src):] if moved(p) else p: i for p, i in self.files.items()}


# What became of one unsynced write or time.
KEEP, LOST, CUT, ZEROS = "kept", "lost", "cut short", "zeros"


class State:
    """One crash state: the power cut before operation `k`, the first `m` names made durable,
    each unsynced byte's fate from `fate(op)`."""

    def __init__(self, crashes, number, k, m, how):
        self.crashes, self.number, self.k, self.m, self.how = crashes, number, k, m, how
        self.ns = None  # the names, set while the state is looked at

    def fate(self, op):
        if op.index >= self.k:
            return LOST, 0
        if self.crashes.forced_by[op.index] < self.k or self.how == KEEP:
            return KEEP, 0
        if self.how in (LOST, ZEROS):
            return (ZEROS, 0) if self.how == ZEROS and op.kind == "write" else (LOST, 0)
        h = hash((self.crashes.seed, self.number, op.index)) & 0xFFFFFFFF
        pick = h % 16
        if pick < 8 or op.kind == "mtime" and pick < 12:
            return KEEP, 0
        if pick < 12 or op.kind != "write" or not op.data:
            return LOST, 0
        if pick < 15:
            return CUT, (h >> 8) % len(op.data)
        return ZEROS, 0

    def content(self, inode):
        """(bytes, modification time in ns) of an inode in this state."""
        node = self.crashes.inodes[inode]
        data, mtime = bytearray(node.base), node.mtime
        for op in node.ops:
            fate, cut = self.fate(op)
            if fate == LOST:
                continue
            mtime = op.ns if op.kind == "mtime" else int(op.ts * 1e9)
            if op.kind == "trunc":
                del data[op.size:]
                data.extend(bytes(max(0, op.size - len(data))))
            elif op.kind == "write":
                piece = op.data[:cut] if fate == CUT else bytes(len(op.data)) \
                    if fate == ZEROS else op.data
                end = op.offset + len(piece)
                if len(data) < op.offset:
                    data.extend(bytes(op.offset - len(data)))
                data[op.offset:end] = piece
        return bytes(data), mtime

    def read(self, path):
        """The bytes at `path`, or None where no file is there."""
        inode = self.ns.files.get(path)
        return None if inode is None else self.content(inode)[0]

    def describe(self):
        """Where the power was cut and what was lost, by the trace's line numbers."""
        ops = self.crashes.ops
        at = f"trace line {ops[self.k].line} ({ops[self.k].kind})" if self.k < len(ops) \
            else "the end of the run"
        meta = self.crashes.meta
        names = f"names durable through trace line {ops[meta[self.m - 1]].line}" if self.m \
            else "no names durable"
        return f"state {self.number} ({self.how}): power cut before {at}, {names}"


class Crashes:
    """Every crash state of a recorded run that this module makes (see the top)."""

    def __init__(self, initial, ops, seed, randoms):
        self.initial, self.ops, self.seed = initial, ops, seed
        self.inodes = initial.inodes
        for i, op in enumerate(ops):
            op.index = i
        self.meta = [i for i, op in enumerate(ops) if op.kind in _META]
        self.forced_by = _forced_by(ops)
        self.states = self._make(randoms)

    def _make(self, randoms):
        n = len(self.ops)
        names_before = [0] * (n + 1)
        for i in range(n):
            names_before[i + 1] = names_before[i] + (self.ops[i].kind in _META)
        fewest = [0] * (n + 1)
        for rank, i in enumerate(self.meta):
            f = self.forced_by[i]
            if f < n:
                fewest[f + 1] = max(fewest[f + 1], rank + 1)
        for k in range(1, n + 1):
            fewest[k] = max(fewest[k], fewest[k - 1])
        states, seen, syncs = [], set(), 0
        for k in range(n + 1):
            if k and self.ops[k - 1].kind in _SYNCS:
                syncs += 1
            key = (names_before[k], syncs)
            if key not in seen:  # a state with every unsynced write lost depends on no more
                seen.add(key)
                states.append(State(self, len(states), k, names_before[k], LOST))
            states.append(State(self, len(states), k, names_before[k], ZEROS))
            states.append(State(self, len(states), k, fewest[k], KEEP))
        rng = random.Random(self.seed)
        for _ in range(randoms):
            k = rng.randint(0, n)
            m = rng.randint(fewest[k], names_before[k])
            states.append(State(self, len(states), k, m, "random"))
        return states

    def walk(self, states=None):
        """Each state in turn with its names set, in the order of their number of names."""
        ns = self.initial.copy()
        applied = 0
        for state in sorted(states or self.states, key=lambda s: s.m):
            while applied < state.m:
                ns.apply(self.ops[self.meta[applied]])
                applied += 1
            state.ns = ns
            yield state
            state.ns = None


_META = {"create", "mkdir", "rename", "exchange", "link", "unlink", "rmdir"}
_SYNCS = {"fsync", "fdatasync", "dirsync", "syncfs"}


def _forced_by(ops):
    """For each operation, the index of the first later sync that makes it durable (len(ops)
    where none does)."""
    n = len(ops)
    out = [n] * n
    next_all, next_file, next_data, next_dir = n, {}, {}, {}
    for i in range(n - 1, -1, -1):
        op = ops[i]
        k = op.kind
        if k == "syncfs":
            next_all = i
        elif k == "fsync":
            next_file[op.inode] = i
        elif k == "fdatasync":
            next_data[op.inode] = i
        elif k == "dirsync":
            next_dir[op.folder] = i
        elif k in ("write", "trunc"):
            out[i] = min(next_all, next_file.get(op.inode, n), next_data.get(op.inode, n))
        elif k == "mtime":
            out[i] = min(next_all, next_file.get(op.inode, n))
        else:
            folders = {os.path.dirname(p) for p in (getattr(op, "path", None),
                                                    getattr(op, "src", None),
                                                    getattr(op, "dst", None)) if p}
            out[i] = min([next_all] + [next_dir.get(f, n) for f in folders])
    return out


def materialize(state, root):
    """Makes the tree beneath `root` hold this state, in place: folders that the state keeps
    stay the same folders (a folder record names its folder's inode and time of birth), every
    file is written anew, with its time, and second names are links again."""
    root = os.path.realpath(root)
    for where, dirs, files in os.walk(root, topdown=False):
        for f in files:
            os.unlink(os.path.join(where, f))
        for d in dirs:
            path = os.path.join(where, d)
            if os.path.islink(path):
                os.unlink(path)
            elif path not in state.ns.dirs:
                os.rmdir(path)
    for d in sorted(state.ns.dirs):
        if d.startswith(root) and not os.path.isdir(d):
            os.makedirs(d)
    made = {}
    for path, inode in sorted(state.ns.files.items()):
        if not os.path.isdir(os.path.dirname(path)):
            continue  # a file whose folder's name never reached the disk
        if inode in made:
            os.link(made[inode], path)
            continue
        data, mtime = state.content(inode)
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, ns=(mtime, mtime))
        made[inode] = path
