"""Values as the tests hand them over and compare them: subclasses of the
built-in numbers, values with the type of every element spelled out, and
what a call gives or raises; and the one exception a hostile value or a
failing double raises."""


class Boom(Exception):
    """What a hostile method or a failing host double raises: an ordinary
    exception of the caller's own, which must come back unchanged."""


class IntLike(int):
    """An int subclass: the same numbers, but not the exact int type, so it
    takes the interpreter's arithmetic as the host's own numbers would."""


class FloatLike(float):
    """A float subclass: the same numbers, but not the exact float type."""


def typed(value):
    """`value` with the type of every element spelled out, so that 1, 1.0 and
    True differ, and so do 0.0 and -0.0; a NaN equals a NaN."""
    if type(value) in (list, tuple):
        return (type(value), [typed(v) for v in value])
    return (type(value), repr(value))


def outcome(function, *args):
    """What a call gives: ("value", typed(value)) or ("raised", type, text)."""
    try:
        value = function(*args)
    except Exception as error:  # noqa: BLE001 - the error is the outcome under test
        return ("raised", type(error), str(error))
    return ("value", typed(value))
