"""Files written whole or not at all (the sweep's CSV, every picture): a
file is written to a temporary name beside it and renamed over it once
written and synced, so that a failure, Ctrl+C or a kill at any moment
leaves the file that was there (or none), never a part of the new one.

A temporary's name is the target's with a random part of its own,
`.NAME.<12 hex digits>.partial`, so that two writers never meet, and its
writer holds a lock on it (flock) while it writes: a temporary of that
name that nobody holds was left by a writer that was killed, and the next
writer of the same file removes it."""
import contextlib
import errno
import fcntl
import os
import re
import secrets
import stat
from collections.abc import Iterator
from typing import IO, Any, Final

SUFFIX: Final = ".partial"
# The hex digits of a temporary's own part.
TOKEN_DIGITS: Final = 12
# A temporary's name holds at most this many bytes of the target's, so that
# it stays within a file system's 255 bytes a name.
STEM_BYTES: Final = 200


def _stem(name: str) -> str:
    return os.fsdecode(os.fsencode(name)[:STEM_BYTES])


def temporary_name(name: str) -> re.Pattern[str]:
    """What the name of a temporary of the file `name` (a base name) matches, whole."""
    return re.compile(rf"\.{re.escape(_stem(name))}\.[0-9a-f]{{{TOKEN_DIGITS}}}{re.escape(SUFFIX)}")


def remove_stale(target: str) -> list[str]:
    """Removes the temporaries of `target` (a path, its links resolved) that
    no writer holds: left by one that was killed. A temporary being written
    stays, and so does any other file. Returns the names removed."""
    folder, name = os.path.split(target)
    pattern = temporary_name(name)
    try:
        with os.scandir(folder or ".") as entries:
            candidates = [entry.name for entry in entries if pattern.fullmatch(entry.name)]
    except OSError:
        return []
    removed = []
    for candidate in candidates:
        path = os.path.join(folder, candidate)
        try:
            fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError:  # gone meanwhile, or not a file of ours (a link, no right to read it)
            continue
        try:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                continue
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)  # held: its writer is at work
            # Still this file under that name (not renamed into place meanwhile): stale.
            if os.path.samestat(os.fstat(fd), os.lstat(path)):
                os.unlink(path)
                removed.append(candidate)
        except OSError:
            pass
        finally:
            os.close(fd)
    return removed


def _created(folder: str, name: str, mode: int) -> tuple[int, str]:
    """A new temporary of `name` in `folder`, open for writing and locked,
    made with `mode` (less the umask, as the system makes a file)."""
    stem = _stem(name)
    while True:
        path = os.path.join(folder, f".{stem}.{secrets.token_hex(TOKEN_DIGITS // 2)}{SUFFIX}")
        try:
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, mode)
        except FileExistsError:
            continue
        try:
            try:
                # Blocks only while another writer's cleaning looks at it, a moment.
                fcntl.flock(fd, fcntl.LOCK_EX)
            except OSError as error:
                if error.errno not in (errno.EOPNOTSUPP, errno.ENOLCK):
                    raise
                return fd, path  # a file system without locks: no temporary of it is taken for stale
            # A cleaning that found it before the lock may have removed it: another name then.
            with contextlib.suppress(FileNotFoundError):
                if os.path.samestat(os.fstat(fd), os.stat(path)):
                    return fd, path
        except BaseException:
            os.close(fd)
            with contextlib.suppress(OSError):
                os.unlink(path)
            raise
        os.close(fd)


def _synced_folder(folder: str) -> None:
    """The rename made lasting (best effort: not every file system syncs a folder)."""
    with contextlib.suppress(OSError):
        fd = os.open(folder or ".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)


@contextlib.contextmanager
def replaced(path: str | os.PathLike[str], *, binary: bool = False) -> Iterator[IO[Any]]:
    """The file at `path`, whole or not at all: what the block writes goes
    to a temporary file beside it (stale ones of the same file removed
    first), which is synced and renamed over it when the block ends; on an
    error, Ctrl+C or any other exception the temporary is removed and a
    file that was there stays as it was. Through a symbolic link the file
    it names is replaced; a new file gets the mode a new file gets (the
    umask's), a replaced one keeps its own. A device or a pipe is written
    as it is (neither can be replaced). Text is UTF-8, lines as written;
    `binary` for bytes. Raises OSError when it cannot be written."""
    target = os.path.realpath(path)
    try:
        mode: int | None = os.stat(target).st_mode
    except FileNotFoundError:
        mode = None
    if mode is not None and not stat.S_ISREG(mode):
        with (open(path, "wb") if binary else open(path, "w", newline="", encoding="utf-8")) as device:
            yield device
        return
    folder, name = os.path.split(target)
    remove_stale(target)
    # A new file gets the mode the system gives one (the umask's, a folder's
    # default ACL), made so; a replaced one keeps its own.
    fd, temporary = _created(folder, name, 0o666 if mode is None else 0o600)
    moved = False
    try:
        try:
            handle = open(fd, "wb") if binary else open(fd, "w", newline="", encoding="utf-8")
        except BaseException:
            os.close(fd)
            raise
        with handle:  # (closed, and so unlocked, only once renamed into place)
            if mode is not None:
                os.fchmod(fd, stat.S_IMODE(mode))
            yield handle
            handle.flush()
            os.fsync(fd)
            os.replace(temporary, target)
            moved = True
    except BaseException:
        if not moved:
            with contextlib.suppress(OSError):
                os.unlink(temporary)
        raise
    _synced_folder(folder)
