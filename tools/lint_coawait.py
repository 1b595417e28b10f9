#!/usr/bin/env python3
"""Finds lambda expressions inside co_await expressions.

g++ 12 destroys a closure temporary that appears inside a co_await expression twice (a captured
shared pointer then loses a reference it never had). Bind the lambda to a name first:

    auto body = [self]() -> Task<void> { ... };
    co_await asio::co_spawn(strand, std::move(body), asio::use_awaitable);
"""
import pathlib
import re
import sys

# A closure with captures; a capture-less one (`[]`) is trivially destructible and harmless.
LAMBDA = re.compile(r"(?<![\w\])])\[[^\[\]]+\]\s*(\(|\{|mutable\b|->)")


def strip_comments(text):
    def blank(m):
        return re.sub(r"[^\n]", " ", m.group(0))
    return re.sub(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\])*"', lambda m: blank(m) if not m.group(0).startswith('"') else m.group(0), text, flags=re.S)


def statement_after(text, start):
    depth = 0
    i = start
    while i < len(text):
        c = text[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                return text[start:i]
            depth -= 1
        elif c == ";" and depth == 0:
            return text[start:i]
        elif c == '"':
            i += 1
            while i < len(text) and text[i] != '"':
                i += 2 if text[i] == "\\" else 1
        i += 1
    return text[start:]


def main(roots):
    bad = 0
    for root in roots:
        for path in sorted(pathlib.Path(root).rglob("*")):
            if path.suffix not in (".cpp", ".hpp"):
                continue
            text = strip_comments(path.read_text(encoding="utf-8", errors="replace"))
            for m in re.finditer(r"\bco_await\b", text):
                expr = statement_after(text, m.end())
                if LAMBDA.search(expr):
                    line = text.count("\n", 0, m.start()) + 1
                    print(f"{path}:{line}: lambda inside a co_await expression (bind it to a name first)")
                    bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:] or ["src", "tests", "bench"]))
