"""Records: classes of named fields, frozen, with the __init__, __repr__,
__eq__ and __hash__ that dataclasses would give them. dataclasses writes
each of those as source and compiles it, and imports inspect and ast for
that: 25 to 30 ms of every ./run's start (a millisecond a class), in a
warm run of half a second. These are closures over the field names.

    @records.record
    class Point:
        x: int
        y: int = 0
        tags: dict = records.Factory(dict)   # a new one for each record

The fields are the class's own annotations, in order; a field with a
default may not come before one without. __post_init__, when the class
has one, runs after the fields are set (object.__setattr__ sets a field
there)."""


class FrozenError(AttributeError):
    """A record's field was assigned or deleted."""


class Factory:
    """A field's default made anew for each record, by calling make()."""

    __slots__ = ("make",)

    def __init__(self, make):
        self.make = make


def record(cls):
    names = tuple(cls.__annotations__)  # the class's own (Python 3.10 and later)
    defaults = {}
    for name in names:
        if name in cls.__dict__:
            defaults[name] = cls.__dict__[name]
            if isinstance(defaults[name], Factory):
                delattr(cls, name)  # the record's own value always stands in for it
        elif defaults:
            raise TypeError(f"{cls.__name__}: {name} has no default, and a field before it has")
    post_init = cls.__dict__.get("__post_init__")

    def __init__(self, *args, **kwargs):
        if len(args) > len(names):
            raise TypeError(f"{cls.__name__}() takes {len(names)} fields, {len(args)} given")
        given = dict(zip(names, args))
        for name, value in kwargs.items():
            if name not in names:
                raise TypeError(f"{cls.__name__}() has no field {name}")
            if name in given:
                raise TypeError(f"{cls.__name__}() got {name} twice")
            given[name] = value
        for name in names:
            if name in given:
                value = given[name]
            elif name in defaults:
                value = defaults[name]
                if isinstance(value, Factory):
                    value = value.make()
            else:
                raise TypeError(f"{cls.__name__}() needs {name}")
            object.__setattr__(self, name, value)
        if post_init is not None:
            post_init(self)

    def values(self):
        return tuple(getattr(self, name) for name in names)

    def __repr__(self):
        fields = ", ".join(f"{name}={getattr(self, name)!r}" for name in names)
        return f"{cls.__qualname__}({fields})"

    def __eq__(self, other):
        if other.__class__ is not self.__class__:
            return NotImplemented
        return values(self) == values(other)

    def __hash__(self):
        return hash(values(self))

    def frozen(self, name, *value):
        raise FrozenError(f"a {cls.__name__}'s fields cannot change ({name})")

    for method in (__init__, __repr__, __eq__, __hash__):
        method.__qualname__ = f"{cls.__qualname__}.{method.__name__}"
        setattr(cls, method.__name__, method)
    cls.__setattr__ = cls.__delattr__ = frozen
    cls.__record_fields__ = names
    return cls


def replace(rec, **changes):
    """A copy of the record rec with the fields changes names changed (its
    __post_init__ runs again, as for any new record)."""
    fields = {name: getattr(rec, name) for name in rec.__record_fields__}
    unknown = set(changes) - set(fields)
    if unknown:
        raise TypeError(f"{type(rec).__name__} has no field {', '.join(sorted(unknown))}")
    return type(rec)(**{**fields, **changes})
