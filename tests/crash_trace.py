"""A program's file-system calls, recorded by strace and read back as the operations of a small
model of a POSIX file system (crash_model.py builds the crash states from them).

Only what happens beneath one folder counts; the program's libraries, /proc and its standard
output are passed over. io_uring is refused to the program (strace injects ENOSYS into
io_uring_setup), so that every read and write is a system call that strace sees; the programs
read through io_uring where they can, and fall back to plain calls where it is refused. A call
on a file beneath the folder that the model cannot follow (an O_TMPFILE, a symbolic link made,
a copy done by the kernel) ends the recording with an error rather than leave a crash state
unmodelled.
"""
import os
import re
import subprocess

# The calls that change files or folders, or that tell where a name or descriptor points.
TRACED = ("open,openat,openat2,creat,close,close_range,write,pwrite64,writev,pwritev,pwritev2,"
          "ftruncate,truncate,fallocate,rename,renameat,renameat2,link,linkat,unlink,unlinkat,"
          "mkdir,mkdirat,rmdir,symlink,symlinkat,fsync,fdatasync,syncfs,sync,sync_file_range,"
          "chdir,fchdir,dup,dup2,dup3,fcntl,utimensat,copy_file_range,sendfile,splice,"
          "io_uring_setup,fork,vfork")

O_ACCMODE, O_CREAT, O_TRUNC, O_TMPFILE = 0o3, 0o100, 0o1000, 0o20200000
AT_FDCWD, AT_REMOVEDIR = -100, 0x200
RENAME_EXCHANGE = 2
F_DUPFD, F_DUPFD_CLOEXEC = 0, 1030
UTIME_NOW, UTIME_OMIT = (1 << 30) - 1, (1 << 30) - 2


class Op:
    """One operation of the model. kind: 'create', 'mkdir', 'rename', 'exchange', 'link',
    'unlink', 'rmdir' (names: metadata); 'write', 'trunc', 'mtime' (an inode's bytes or time:
    data); 'fsync', 'fdatasync', 'dirsync', 'syncfs' (syncs)."""

    META = {"create", "mkdir", "rename", "exchange", "link", "unlink", "rmdir"}
    DATA = {"write", "trunc", "mtime"}

    def __init__(self, kind, line, ts, **fields):
        self.kind, self.line, self.ts = kind, line, ts
        self.__dict__.update(fields)

    def __repr__(self):
        return f"{self.kind} (trace line {self.line})"


class Untraceable(Exception):
    pass


def record(cmd, cwd, log, env=None, stdout=None, stderr=None):
    """Runs cmd under strace, writing its trace to `log`; returns the exit status."""
    full = ["strace", "-f", "-qq", "-ttt", "-T", "-X", "raw", "-y", "-xx", "-s", str(1 << 21),
            "-e", "trace=" + TRACED, "-e", "inject=io_uring_setup:error=ENOSYS",
            "-e", "signal=none", "-o", log, *cmd]
    return subprocess.run(full, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=stdout,
                          stderr=stderr, timeout=600).returncode


_HEX = re.compile(r"(?:\\x[0-9a-f]{2})+")


def _unhex(text):
    return bytes.fromhex(text.replace("\\x", ""))


def _split(args):
    """The top-level arguments of a call, split at the commas outside brackets and strings."""
    out, depth, start, quoted = [], 0, 0, False
    for i, c in enumerate(args):
        if c == '"':
            quoted = not quoted
        elif quoted:
            continue
        elif c in "{[<(":
            depth += 1
        elif c in "}]>)":
            depth -= 1
        elif c == "," and depth == 0:
            out.append(args[start:i].strip())
            start = i + 1
    if args[start:].strip():
        out.append(args[start:].strip())
    return out


def _string(arg):
    m = re.fullmatch(r'"((?:\\x[0-9a-f]{2})*)"(\.\.\.)?', arg)
    if not m or m.group(2):
        raise Untraceable(f"not a whole string: {arg[:80]}")
    return _unhex(m.group(1))


def _fd(arg):
    """(number, path the descriptor stands for or None)."""
    m = re.fullmatch(r"(-?\d+)(?:<((?:\\x[0-9a-f]{2})*)>(\(deleted\))?)?", arg)
    if not m:
        raise Untraceable(f"not a descriptor: {arg[:80]}")
    if m.group(3):  # a file whose last name is gone: no path to tell
        return int(m.group(1)), None
    return int(m.group(1)), (_unhex(m.group(2)).decode("latin1") if m.group(2) else None)


def _int(arg):
    arg = arg.split()[0]
    return int(arg, 16) if arg.startswith("0x") else int(arg, 8) if arg.startswith("0") and \
        len(arg) > 1 else int(arg)


_CALL = re.compile(r"^(\d+\.\d+) (\w+)\((.*)\) = (-?\d+|0x[0-9a-f]+)(?:<([^>]*)>)?(.*)$")


def _calls(log):
    """(line number, line it began on, start, end, name, arguments, result, result's path) of
    each finished call, with the calls that strace split across threads joined again, in the
    order they ended."""
    pending, calls = {}, []
    with open(log, encoding="latin1") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            pid, _, rest = line.partition(" ")
            rest = rest.lstrip(" ")  # strace pads the process number
            if rest.endswith(" <unfinished ...>"):
                pending[pid] = (rest[: -len(" <unfinished ...>")], number)
                continue
            began = number
            m = re.match(r"(\d+\.\d+) <\.\.\. \w+ resumed>(.*)$", rest)
            if m:
                rest, began = pending.pop(pid)
                rest += m.group(2)
            c = _CALL.match(rest)
            if not c:
                if "+++" in rest or "---" in rest or rest.endswith("= ?"):
                    continue
                raise Untraceable(f"line {number} not understood: {line[:120]}")
            result = _int(c.group(4)) if not c.group(4).startswith("-") else int(c.group(4))
            path = _unhex(c.group(5)).decode("latin1") if c.group(5) else None
            took = re.search(r" <(\d+\.\d+)>$", c.group(6))
            start = float(c.group(1))
            end = start + (float(took.group(1)) if took else 0.0)
            calls.append((end, number, began, start, c.group(2), c.group(3), result, path))
    calls.sort(key=lambda c: (c[0], c[1]))
    for end, number, began, start, name, args, result, path in calls:
        yield number, began, start, end, name, args, result, path


class _Description:
    """An open file description: what it is open on and its offset, shared by duplicates;
    `opened` is the trace line its open ended on."""

    def __init__(self, opened, inode=None, folder=None):
        self.opened, self.inode, self.folder, self.offset = opened, inode, folder, 0


def read_trace(log, root, namespace, cwd):
    """The operations beneath `root` in the trace, in order. `namespace` is the model's
    namespace as the run found it (crash_model.Namespace), kept current as the calls are read
    so that each open is told to create a file or open one."""
    root = os.path.realpath(root)
    ops, fds = [], {}

    def inside(path):
        return path is not None and (path == root or path.startswith(root + "/"))

    def at(dirfd, name):
        name = name.decode("latin1") if isinstance(name, bytes) else name
        if name.startswith("/"):
            return os.path.normpath(name)
        number, where = dirfd
        if number == AT_FDCWD:
            where = where or cwd[0]
        elif where is None:
            raise Untraceable(f"descriptor {number} without its path")
        return os.path.normpath(os.path.join(where, name))

    def add(kind, number, ts, **fields):
        op = Op(kind, number, ts, **fields)
        ops.append(op)
        namespace.apply(op)

    for number, began, start, ts, name, args, result, rpath in _calls(log):
        a = _split(args)
        if name in ("fork", "vfork") and result >= 0:
            raise Untraceable("a program that starts another is not modelled")
        if name == "io_uring_setup" and result >= 0:
            raise Untraceable("io_uring was not refused: its writes would go unseen")
        if result < 0 and name not in ("close",):
            continue
        for arg in a:  # every AT_FDCWD shown tells the working folder of that moment
            if arg.startswith(f"{AT_FDCWD}<"):
                cwd[0] = _fd(arg)[1]
        if name in ("open", "openat", "creat", "openat2"):
            if name == "openat2":
                how = re.search(r"flags=(0x[0-9a-f]+|\d+)", a[2])
                path, flags = at(_fd(a[0]), _string(a[1])), _int(how.group(1))
            elif name == "creat":
                path, flags = at((AT_FDCWD, None), _string(a[0])), O_CREAT | O_TRUNC | 1
            elif name == "open":
                path, flags = at((AT_FDCWD, None), _string(a[0])), _int(a[1])
            else:
                path, flags = at(_fd(a[0]), _string(a[1])), _int(a[2])
            path = rpath if rpath else path
            if not inside(path):
                fds[result] = None
                continue
            if flags & O_TMPFILE == O_TMPFILE:
                raise Untraceable(f"O_TMPFILE at line {number}")
            if namespace.is_dir(path):
                fds[result] = _Description(number, folder=path)
                continue
            if not namespace.exists(path):
                if not flags & O_CREAT:
                    raise Untraceable(f"line {number} opened {path}, which the model lacks")
                add("create", number, ts, path=path, inode=namespace.new_inode(ts))
            d = _Description(number, inode=namespace.inode(path))
            if flags & O_TRUNC and flags & O_ACCMODE:
                add("trunc", number, ts, inode=d.inode, size=0)
            fds[result] = d
        elif name == "close":
            # Another thread may be given the number again before this close is seen to end:
            # the description it closes was opened before the close began, which strace prints
            # in that order (the number could not be closed before its open returned), whereas
            # times to the microsecond can tie.
            d = fds.get(_fd(a[0])[0])
            if d is None or d.opened < began:
                fds.pop(_fd(a[0])[0], None)
        elif name == "close_range":
            for n in [n for n in fds if _int(a[0]) <= n <= _int(a[1])]:
                del fds[n]
        elif name in ("dup", "dup2", "dup3") or (
                name == "fcntl" and _int(a[1].split("<")[0]) in (F_DUPFD, F_DUPFD_CLOEXEC)):
            fds[result] = fds.get(_fd(a[0])[0])
        elif name in ("write", "pwrite64", "writev", "pwritev", "pwritev2"):
            d = fds.get(_fd(a[0])[0])
            if d is None or d.inode is None:
                if inside(_fd(a[0])[1]):
                    raise Untraceable(f"line {number}: a write on an unknown descriptor")
                continue
            if name in ("write", "pwrite64"):
                data = _string(a[1])
            else:
                data = b"".join(_string(b) for b in re.findall(r'iov_base=("[^"]*"(?:\.\.\.)?)',
                                                                a[1]))
            data = data[:result]
            if name in ("write", "writev"):
                offset = d.offset
                d.offset += result
            else:
                offset = _int(a[3] if name == "pwrite64" else a[3])
            add("write", number, ts, inode=d.inode, offset=offset, data=data)
        elif name in ("ftruncate", "truncate"):
            if name == "ftruncate":
                d = fds.get(_fd(a[0])[0])
                inode = d.inode if d else None
            else:
                path = at((AT_FDCWD, None), _string(a[0]))
                inode = namespace.inode(path) if inside(path) else None
            if inode is not None:
                add("trunc", number, ts, inode=inode, size=_int(a[1]))
        elif name in ("rename", "renameat", "renameat2", "link", "linkat"):
            if name in ("rename", "link"):
                src = at((AT_FDCWD, None), _string(a[0]))
                dst = at((AT_FDCWD, None), _string(a[1]))
            else:
                src, dst = at(_fd(a[0]), _string(a[1])), at(_fd(a[2]), _string(a[3]))
            if not inside(src) and not inside(dst):
                continue
            if inside(src) != inside(dst):
                raise Untraceable(f"line {number}: a name moved across the folder's edge")
            if name.startswith("link"):
                add("link", number, ts, src=src, dst=dst)
            elif name == "renameat2" and _int(a[4]) & RENAME_EXCHANGE:
                add("exchange", number, ts, src=src, dst=dst)
            else:
                add("rename", number, ts, src=src, dst=dst)
        elif name in ("unlink", "unlinkat", "rmdir"):
            if name == "unlinkat":
                path, folder = at(_fd(a[0]), _string(a[1])), _int(a[2]) & AT_REMOVEDIR
            else:
                path, folder = at((AT_FDCWD, None), _string(a[0])), name == "rmdir"
            if inside(path):
                add("rmdir" if folder else "unlink", number, ts, path=path)
        elif name in ("mkdir", "mkdirat"):
            path = at((AT_FDCWD, None), _string(a[0])) if name == "mkdir" else \
                at(_fd(a[0]), _string(a[1]))
            if inside(path):
                add("mkdir", number, ts, path=path)
        elif name in ("fsync", "fdatasync", "syncfs"):
            d = fds.get(_fd(a[0])[0])
            if d is None:
                continue
            if name == "syncfs":
                add("syncfs", number, ts)
            elif d.folder is not None:
                add("dirsync", number, ts, folder=d.folder)
            else:
                add(name, number, ts, inode=d.inode)
        elif name == "sync":
            add("syncfs", number, ts)
        elif name in ("chdir", "fchdir"):
            cwd[0] = at((AT_FDCWD, None), _string(a[0])) if name == "chdir" else _fd(a[0])[1]
        elif name == "utimensat":
            _utimens(a, number, ts, fds, at, inside, namespace, add)
        elif name in ("symlink", "symlinkat", "fallocate", "copy_file_range", "sendfile",
                      "splice"):
            if any(inside(_fd(x)[1]) for x in a if re.fullmatch(r"-?\d+<.*>", x)) or \
                    any(x.startswith('"') and inside(at((AT_FDCWD, None), _string(x)))
                        for x in a):
                raise Untraceable(f"line {number}: {name} is not modelled")
    return ops


def _utimens(a, number, ts, fds, at, inside, namespace, add):
    dirfd = _fd(a[0])
    if a[1] == "NULL":
        d = fds.get(dirfd[0])
        inode = d.inode if d else None
    else:
        path = at(dirfd, _string(a[1]))
        inode = namespace.inode(path) if inside(path) and namespace.exists(path) else None
    if inode is None:
        return
    if a[2] == "NULL":
        add("mtime", number, ts, inode=inode, ns=int(ts * 1e9))
        return
    times = re.findall(r"tv_sec=(-?\d+), tv_nsec=(\d+)", a[2])
    sec, nsec = int(times[1][0]), int(times[1][1])
    if nsec == UTIME_OMIT:
        return
    add("mtime", number, ts, inode=inode, ns=int(ts * 1e9) if nsec == UTIME_NOW else
        sec * 10**9 + nsec)
