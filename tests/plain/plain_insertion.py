"""The installer's insertion rules written plainly in Python: the oracle of
the insertion tests and of the boundary fuzzing."""


def reference(lines, code, anchor, variant):
    """The insertion rules in plain Python: the output lines, or None."""
    out, found, i = [], False, 0
    while i < len(lines):
        line = lines[i]
        out.append(line)
        if not found and anchor in line:
            found = True
            if variant == "add_code_after_line":
                if line.endswith("\n"):
                    out[-1] = line[:-1]
            elif variant == "add_code_after_two_lines":
                if i + 1 < len(lines):
                    i += 1
                    out.append(lines[i])
            elif i + 3 < len(lines):
                out.extend(lines[i + 1:i + 4])
                i += 3
            out.append(code)
        i += 1
    return out if found else None
