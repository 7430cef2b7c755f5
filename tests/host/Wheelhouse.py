"""Test double of the host's Wheelhouse module.

Only what the offline functions reach is here; tests set `base_units` (or
replace `get_base_units`) and read `calls` to see what was asked.
"""

base_units = [0.1, 0.2, 0.5, 1, 2, 5]
calls = []


def get_base_units(casino, table, currency):
    calls.append(("get_base_units", casino, table, currency))
    return list(base_units)
