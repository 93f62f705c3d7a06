#!/usr/bin/python3
"""The runner's records, offline: what a record takes and refuses, that it
cannot change, and what equality, hashing and replace() make of it."""

import unittest

import support
from fwrun import records


@records.record
class Point:
    x: int
    y: int = 0
    tags: dict = records.Factory(dict)


@records.record
class Checked:
    value: str
    seen: tuple = ()

    def __post_init__(self):
        object.__setattr__(self, "seen", self.seen + (self.value,))


class Records(unittest.TestCase):
    def test_fields_by_place_or_name_and_defaults(self):
        for args, kwargs, want in [
                ((1,), {}, (1, 0)),
                ((1, 2), {}, (1, 2)),
                ((), {"y": 3, "x": 4}, (4, 3)),
                ((5,), {"y": 6}, (5, 6))]:
            with self.subTest(args=args, kwargs=kwargs):
                p = Point(*args, **kwargs)
                self.assertEqual((p.x, p.y, p.tags), want + ({},))
        self.assertIsNot(Point(1).tags, Point(1).tags)  # a factory's default is each record's own

    def test_wrong_fields_are_refused(self):
        for what, args, kwargs in [
                ("missing", (), {}),
                ("too many", (1, 2, {}, 4), {}),
                ("unknown", (1,), {"z": 2}),
                ("given twice", (1,), {"x": 2})]:
            with self.subTest(what), self.assertRaises(TypeError):
                Point(*args, **kwargs)

    def test_a_field_without_a_default_after_one_with_is_refused(self):
        with self.assertRaises(TypeError):
            @records.record
            class Wrong:
                a: int = 0
                b: int

    def test_a_record_cannot_change(self):
        p = Point(1)
        for what, change in [("a field set", lambda: setattr(p, "x", 2)),
                             ("a field deleted", lambda: delattr(p, "x")),
                             ("an attribute added", lambda: setattr(p, "new", 1))]:
            with self.subTest(what), self.assertRaises(records.FrozenError):
                change()
        self.assertEqual(p.x, 1)

    def test_equal_by_class_and_every_field(self):
        self.assertEqual(Point(1, 2), Point(1, 2))
        self.assertEqual(len({Checked("a"), Checked("a"), Checked("b")}), 2)  # hashed by its fields
        self.assertNotEqual(Point(1, 2), Point(1, 3))
        self.assertNotEqual(Point(1, 2, {"a": 1}), Point(1, 2))

        @records.record
        class Other:
            x: int
            y: int = 0
            tags: dict = records.Factory(dict)

        self.assertNotEqual(Point(1), Other(1))
        self.assertNotEqual(Point(1), (1, 0, {}))
        self.assertEqual(repr(Point(1)), "Point(x=1, y=0, tags={})")

    def test_post_init_runs_for_each_new_record_and_replace_makes_one(self):
        c = Checked("a")
        self.assertEqual(c.seen, ("a",))
        d = records.replace(c, value="b")
        self.assertEqual((d.value, d.seen), ("b", ("a", "b")))
        self.assertEqual((c.value, c.seen), ("a", ("a",)))  # the original stays
        with self.assertRaises(TypeError):
            records.replace(c, other=1)


if __name__ == "__main__":
    support.main()
