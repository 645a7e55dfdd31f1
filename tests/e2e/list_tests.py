"""Lists the test methods of end-to-end test files, one "FILE CLASS.METHOD" a line, for
tests/CMakeLists.txt: each becomes a ctest entry of its own, so that ctest runs them side by
side (most of their time is the line's pace, not the machine's). Read from the files' text,
without importing them: a class's tests are its own test_ methods and those of the classes
of the same file that it derives from, less those it sets to None."""

import ast
import os
import sys


def tests_of(path):
    tree = ast.parse(open(path, encoding="utf-8").read(), path)
    classes = {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}

    def methods(name, seen=()):
        node = classes.get(name)
        if node is None or name in seen:
            return []
        found = []
        for base in node.bases:
            base_name = base.id if isinstance(base, ast.Name) else None
            found += methods(base_name, seen + (name,))
        found += [item.name for item in node.body
                  if isinstance(item, ast.FunctionDef) and item.name.startswith("test")]
        # "test_x = None" in a class takes the test it derives away.
        removed = {target.id for item in node.body if isinstance(item, ast.Assign)
                   for target in item.targets if isinstance(target, ast.Name)}
        return [m for m in dict.fromkeys(found) if m not in removed]

    for name in classes:
        for method in methods(name):
            yield f"{name}.{method}"


def main(paths):
    for path in paths:
        for test in tests_of(path):
            print(os.path.basename(path)[:-3], test)


if __name__ == "__main__":
    main(sys.argv[1:])
