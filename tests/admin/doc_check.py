# SPDX-License-Identifier: BSD-2-Clause
"""Checks of the documents against the tree and the program.

  doc_check.py links SRC
      Every relative link and picture of every Markdown file of the tree
      leads to a file or folder that is there, and a link with "#anchor" to
      a heading of that file.

  doc_check.py messages SRC HELP_FILE
      Every message that vorlok can print on standard error (and the
      "Ooops" line, the usage text and each rejection reason), and every
      message of vorlok-plot, is listed in the README's troubleshooting
      section and in the DIAGNOSTICS of the manual pages, with the program's
      own text between the values; nothing is listed there that the
      programs do not print. The README's table of options has exactly the
      rows of vorlok --help (HELP_FILE holds its output).

Prints what is wrong and exits 1, or prints a summary and exits 0.
"""
import ast
import os
import re
import subprocess
import sys

# ---- Markdown ----------------------------------------------------------

LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(([^()\s]+)(?:\s+\"[^\"]*\")?\)")


def outside_fences(text):
    """The lines of the text, those of fenced code blocks (and their fence
    lines) made empty."""
    out, fence = [], None
    for line in text.split("\n"):
        m = re.match(r"^\s*(```+|~~~+)", line)
        if fence is not None:
            if m and m.group(1)[0] == fence[0] and len(m.group(1)) >= len(fence):
                fence = None
            out.append("")
        elif m:
            fence = m.group(1)
            out.append("")
        else:
            out.append(line)
    return out


def strip_code(text):
    """The text with fenced blocks and code spans blanked out, so that a
    link shown as code is not taken for one."""
    return re.sub(r"(`+)(?:.|\n)*?\1", lambda m: re.sub(r"[^\n]", " ", m.group(0)),
                  "\n".join(outside_fences(text)))


def slug(heading):
    """The anchor GitHub gives a heading: lower case, punctuation but '-'
    and '_' taken out, blanks made '-'."""
    text = re.sub(r"`", "", heading.strip()).lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def heading_anchors(text):
    seen, out = {}, set()
    # Code spans stay: a heading's anchor has their words.
    for line in outside_fences(text):
        m = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if not m:
            continue
        base = slug(m.group(1))
        n = seen.get(base, 0)
        seen[base] = n + 1
        out.add(base if n == 0 else "%s-%d" % (base, n))
    return out


def markdown_files(src):
    try:
        listed = subprocess.run(["git", "-C", src, "ls-files", "--cached", "--others",
                                 "--exclude-standard", "*.md"],
                                capture_output=True, text=True, check=True).stdout.split()
    except (OSError, subprocess.CalledProcessError):
        listed = []
        for folder, dirs, files in os.walk(src):
            dirs[:] = [d for d in dirs if d != ".git" and not d.startswith("build")]
            listed += [os.path.relpath(os.path.join(folder, f), src)
                       for f in files if f.endswith(".md")]
    # (A file with a merge conflict is listed once per side.)
    return sorted({f for f in listed if os.path.isfile(os.path.join(src, f))})


def check_links(src):
    bad, count = [], 0
    files = markdown_files(src)
    cache = {}

    def anchors_of(path):
        if path not in cache:
            with open(path, encoding="utf-8") as f:
                cache[path] = heading_anchors(f.read())
        return cache[path]

    for name in files:
        path = os.path.join(src, name)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for m in LINK.finditer(strip_code(text)):
            target = m.group(1)
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                continue   # http:, https:, mailto: ...
            count += 1
            file_part, _, anchor = target.partition("#")
            dest = path if file_part == "" else os.path.normpath(
                os.path.join(os.path.dirname(path), file_part))
            line = text.count("\n", 0, m.start()) + 1
            if not os.path.exists(dest):
                bad.append("%s:%d: %s: no such file" % (name, line, target))
                continue
            if anchor and (not dest.endswith(".md") or anchor not in anchors_of(dest)):
                bad.append("%s:%d: %s: no such heading in %s" %
                           (name, line, target, os.path.relpath(dest, src)))
    return bad, "%d relative links in %d Markdown files lead where they say" % (count, len(files))


# ---- The programs' messages --------------------------------------------

CONVERSION = re.compile(r"%(?:%|[-+ #0]*(?:\*|\d+)?(?:\.(?:\*|\d+))?"
                        r"(?:hh|h|ll|l|j|z|t|L)?[diouxXeEfFgGcsp])")


def pattern(fmt):
    """A printf format as a regular expression: its text exactly, any text
    for each value."""
    parts, at = [], 0
    for m in CONVERSION.finditer(fmt):
        parts.append(re.escape(fmt[at:m.start()]))
        parts.append("%" if m.group(0) == "%%" else ".+")
        at = m.end()
    parts.append(re.escape(fmt[at:]))
    return "".join(parts)


def generic(fmt):
    """Nothing of its own but separators: "%s: %s"."""
    return CONVERSION.sub("", fmt).strip(" :\n") == ""


def without_comments(code):
    out, i, n = [], 0, len(code)
    while i < n:
        c = code[i]
        if c in "\"'":
            j = i + 1
            while j < n and code[j] != c:
                j += 2 if code[j] == "\\" else 1
            out.append(code[i:j + 1])
            i = j + 1
        elif code.startswith("//", i):
            j = code.find("\n", i)
            i = n if j < 0 else j
        elif code.startswith("/*", i):
            j = code.find("*/", i + 2)
            out.append(" ")
            i = n if j < 0 else j + 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


ESCAPES = {"n": "\n", "t": "\t", "\\": "\\", '"': '"', "'": "'", "0": "\0"}


def literal_run(code, at):
    """The C string literals that follow at (blanks between them), joined;
    None when none begins there."""
    m = re.compile(r'\s*"((?:[^"\\]|\\.)*)"').match(code, at)
    if m is None:
        return None
    text = ""
    while m is not None:
        text += re.sub(r"\\(.)", lambda e: ESCAPES.get(e.group(1), e.group(1)), m.group(1))
        m = re.compile(r'\s*"((?:[^"\\]|\\.)*)"').match(code, m.end())
    return text


def arguments(code, open_paren):
    """The texts of a call's arguments, the call's '(' at open_paren."""
    args, depth, start, i = [], 0, open_paren + 1, open_paren + 1
    while i < len(code):
        c = code[i]
        if c in "\"'":
            j = i + 1
            while code[j] != c:
                j += 2 if code[j] == "\\" else 1
            i = j + 1
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                args.append(code[start:i])
                return args
            depth -= 1
        elif c == "," and depth == 0:
            args.append(code[start:i])
            start = i + 1
        i += 1
    return args


def first_line(fmt):
    return fmt.split("\n", 1)[0]


def vorlok_messages(src):
    """The formats of vorlok's messages, each with the file it is in."""
    found, reasons = [], []
    for folder, _, files in os.walk(os.path.join(src, "src")):
        for f in sorted(files):
            if not f.endswith(".cc"):
                continue
            path = os.path.join(folder, f)
            where = os.path.relpath(path, src)
            with open(path, encoding="utf-8") as fh:
                code = without_comments(fh.read())
            # A local fail(call) that reports with say_errno: its callers'
            # literals are calls' names.
            fails = re.search(r"void\s+fail\s*\(\s*const\s+char\s*\*\s*call\s*\)\s*\{[^}]*say_errno",
                              code) is not None
            for m in re.finditer(r"\b(say|say_errno|fail|perror|fputs|fprintf)\s*\(", code):
                args = arguments(code, m.end() - 1)
                kind = m.group(1)
                fmt = None
                if kind == "say" and len(args) >= 3:
                    fmt = literal_run(args[2], 0)
                elif kind == "say_errno" and len(args) >= 3:
                    call = literal_run(args[2], 0)
                    fmt = None if call is None else call + ": %s\n"
                elif kind == "perror" and args:
                    call = literal_run(args[0], 0)
                    fmt = None if call is None else call + ": %s\n"
                elif kind == "fail" and fails and args:
                    call = literal_run(args[0], 0)
                    fmt = None if call is None else call + ": %s\n"
                elif kind == "fputs" and len(args) == 2 and args[1].strip() == "stderr":
                    fmt = literal_run(args[0], 0)
                elif kind == "fprintf" and len(args) >= 2:
                    text = literal_run(args[1], 0)
                    # Standard error; the usage text and the bad-length line
                    # (on standard output) are among the messages too.
                    if text is not None and (args[0].strip() == "stderr" or
                                             text.startswith(("Usage: ", "Ooops"))):
                        fmt = text
                if fmt is not None:
                    found.append((first_line(fmt), where))
            # The reasons of rejection lines: the sanity checks', and NTS's.
            reasons += returned_texts(code, "failed_check") + returned_texts(code, "nts_verdict_text")
    unit = os.path.join(src, "contrib", "vorlok.service")
    with open(unit, encoding="utf-8") as fh:
        for m in re.finditer(r'echo "([^"]*)" >&2', fh.read()):
            found.append((m.group(1), "contrib/vorlok.service"))
    return found, reasons


def returned_texts(code, function):
    """The string literals that the function returns, but "ok" and "?"."""
    body = re.search(r"\b%s\s*\([^)]*\)\s*\{(.*?)\n\}" % function, code, re.S)
    if body is None:
        return []
    return [t for t in re.findall(r'return\s+"([^"]+)"\s*;', body.group(1)) if t not in ("ok", "?")]


def key_exchange_texts(src):
    """What the last part of a failed NTS key exchange's message can say:
    the texts of the record reader's failures (but those said otherwise),
    of the certificate check, and of say_why, as formats."""
    texts = []
    records = os.path.join(src, "src", "vorlok", "nts_records.cc")
    tls = os.path.join(src, "src", "vorlok", "nts_tls.cc")
    if not (os.path.exists(records) and os.path.exists(tls)):
        return texts
    with open(records, encoding="utf-8") as fh:
        failures = dict(re.findall(r'case ke_failure::(\w+): return "([^"]+)";',
                                   without_comments(fh.read())))
    with open(tls, encoding="utf-8") as fh:
        code = without_comments(fh.read())
    # A failure with a text of its own: "the server refused: error code ...".
    said_otherwise = re.findall(r'ke_failure::(\w+)\)\s*\(void\)std::snprintf\(why\.data\(\), '
                                r'why\.size\(\),\s*"(?!%s)', code)
    texts += [t for name, t in failures.items() if t not in ("ok", "?") and name not in said_otherwise]
    texts += returned_texts(code, "certificate_problem")
    for m in re.finditer(r"\bsay_why\s*\(", code):
        args = arguments(code, m.end() - 1)
        text = literal_run(args[1], 0) if len(args) >= 2 else None
        if text is not None:
            texts.append(text)
    for m in re.finditer(r"std::snprintf\(why\.data\(\), why\.size\(\),\s*", code):
        text = literal_run(code, m.end())
        if text is not None and not generic(text):
            texts.append(text)
    return list(dict.fromkeys(texts))


def plot_messages(src):
    """The texts of vorlok-plot's messages (the part the tool writes after
    its name and, for a log's line, the line's place)."""
    path = os.path.join(src, "tools", "vorlok-plot")
    with open(path, encoding="utf-8") as fh:
        tree = ast.parse(fh.read(), path)
    names = {"fail", "say", "Damaged", "BadLog", "error", "ArgumentTypeError"}
    found = []

    def strings(node):
        if isinstance(node, ast.Constant) and isinstance(node.value, str):
            return [node.value]
        if isinstance(node, ast.BinOp) and isinstance(node.op, ast.Mod):
            return strings(node.left)
        if isinstance(node, ast.IfExp):
            return strings(node.body) + strings(node.orelse)
        return []

    for node in ast.walk(tree):
        if not isinstance(node, ast.Call) or not node.args:
            continue
        f = node.func
        name = f.id if isinstance(f, ast.Name) else f.attr if isinstance(f, ast.Attribute) else None
        if name in names:
            found += [(s, "tools/vorlok-plot:%d" % node.lineno) for s in strings(node.args[0])]
    return found


def code_span(text, at):
    """The code span at text[at:] (its content, its end), or None."""
    m = re.compile(r"`+").match(text, at)
    if m is None:
        return None
    end = text.find(m.group(0), m.end())
    while end >= 0 and (text[end - 1:end] == "`" or text[end + len(m.group(0)):][:1] == "`"):
        end = text.find(m.group(0), end + 1)
    if end < 0:
        return None
    content = text[m.end():end].replace("\n", " ")
    if len(content) > 1 and content[0] == " " and content[-1] == " " and content.strip():
        content = content[1:-1]
    return content, end + len(m.group(0))


def section(text, heading):
    """The lines of a Markdown section, from its heading to the next of
    the same or a higher level."""
    level = len(heading) - len(heading.lstrip("#"))
    out, on = [], False
    for line in text.split("\n"):
        m = re.match(r"^(#+) ", line)
        if on and m and len(m.group(1)) <= level:
            break
        if line == heading:
            on = True
        if on:
            out.append(line)
    return "\n".join(out)


def readme_messages(text):
    """The messages listed in the troubleshooting section: the code spans
    that open a list item (one, or several separated by commas)."""
    items, current = [], None
    for line in text.split("\n"):
        if line.startswith("- "):
            current = [line[2:]]
            items.append(current)
        elif current is not None and line.startswith("  ") and line.strip():
            current.append(line.strip())
        else:
            current = None
    found = []
    for item in items:
        text_ = "\n".join(item)
        at = 0
        while True:
            span = code_span(text_, at)
            if span is None:
                break
            found.append(span[0])
            m = re.compile(r",\s*(?=`)").match(text_, span[1])
            if m is None:
                break
            at = m.end()
    return found


ROFF_ESCAPES = [(r"\(aq", "'"), (r"\(ga", "`"), (r"\(dq", '"'), (r"\(ti", "~"), (r"\(ha", "^"), (r"\-", "-"),
                (r"\&", ""), (r"\ ", " "), (r"\~", " "), (r"\e", "\\")]


def roff_text(line):
    """What a macro line such as .BI "a " b " c" prints."""
    m = re.match(r"^\.([A-Z]{1,2})\s*(.*)$", line)
    if m is None:
        return line
    macro, rest = m.groups()
    args = re.findall(r'"((?:[^"]|"")*)"|(\S+)', rest)
    args = [(q.replace('""', '"') if q or not u else u) for q, u in args]
    text = ("" if len(macro) == 2 else " ").join(args)
    text = re.sub(r"\\f[BIRP]", "", text)
    for a, b in ROFF_ESCAPES:
        text = text.replace(a, b)
    return text


def section_of_page(text, name):
    """The lines of a manual page's section."""
    out, on = [], False
    for line in text.split("\n"):
        if line.startswith(".SH"):
            on = line.split(None, 1)[1:] == [name]
            continue
        if on:
            out.append(line)
    return out


def man_messages(page):
    """The tags of the DIAGNOSTICS section: each .TP or .TQ's next line."""
    with open(page, encoding="utf-8") as fh:
        lines = fh.read().split("\n")
    on, tag, found = False, False, []
    for line in lines:
        if line.startswith(".SH"):
            on = line.split(None, 1)[1:] == ["DIAGNOSTICS"]
            continue
        if not on:
            continue
        if tag and not line.startswith(".\\\""):
            found.append(roff_text(line))
            tag = False
        elif line.startswith((".TP", ".TQ")):
            tag = True
    return found


def match_messages(where, listed, formats, full):
    """What is wrong between the listed messages and the program's formats:
    a format that no listed message shows, a listed message that no format
    prints."""
    bad = []
    find = re.fullmatch if full else re.search
    for fmt, origin in formats:
        if generic(fmt):
            continue
        if not any(find(pattern(fmt), text) for text in listed):
            bad.append("%s: no message \"%s\" (%s)" % (where, fmt, origin))
    # "%s: %s" fits any text with a colon: a message that no other format
    # fits must end in the system's own words ("...: Permission denied"),
    # or in the word that stands for them.
    system_text = re.compile(r": (?:[A-Z][a-z][^:]*|error|ERROR)$")
    for text in listed:
        if any(find(pattern(fmt), text) for fmt, _ in formats if not generic(fmt)):
            continue
        if system_text.search(text) and any(find(pattern(fmt), text) for fmt, _ in formats):
            continue
        bad.append("%s: \"%s\" is no message of the program" % (where, text))
    return bad


def help_options(help_text):
    return {m.group(1) for m in re.finditer(r"^  (--?[A-Za-z][a-z-]*(?: [a-z_]+)?)  ", help_text, re.M)}


def readme_options(readme):
    table = section(readme, "### Options")
    found = set()
    for line in table.split("\n"):
        m = re.match(r"^\| `([^`]+)` \|", line)
        if m:
            found.add(re.sub(r"\s*\[[^\]]*\]", "", m.group(1)))
    return found


def check_messages(src, help_file):
    with open(os.path.join(src, "README.md"), encoding="utf-8") as fh:
        readme = fh.read()
    trouble = section(readme, "## Troubleshooting")
    bad = []
    if not trouble:
        return ["README.md has no section '## Troubleshooting'"], ""
    vorlok, reasons = vorlok_messages(src)
    plot = plot_messages(src)
    if len(vorlok) < 30 or len(plot) < 15 or len(reasons) < 8:
        return ["the sources were read badly: %d messages of vorlok, %d of vorlok-plot, "
                "%d rejection reasons" % (len(vorlok), len(plot), len(reasons))], ""
    listed = readme_messages(trouble)
    listed_plot = [t for t in listed if t.startswith("vorlok-plot: ")]
    listed_vorlok = [t for t in listed if not t.startswith("vorlok-plot: ")]
    bad += match_messages("README.md, Troubleshooting", listed_vorlok, vorlok, True)
    bad += match_messages("README.md, Troubleshooting", listed_plot, plot, False)
    spans = set(re.findall(r"`([^`]+)`", trouble))
    bad += ["README.md, Troubleshooting: no rejection reason `%s`" % r for r in reasons
            if r not in spans]
    why = key_exchange_texts(src)
    bad += ["README.md, Troubleshooting: no failure of the key exchange \"%s\"" % w for w in why
            if not any(re.search(pattern(w), span) for span in spans)]

    page = os.path.join(src, "man", "vorlok.8")
    listed_man = man_messages(page)
    bad += match_messages("vorlok(8), DIAGNOSTICS", listed_man, vorlok, True)
    with open(page, encoding="utf-8") as fh:
        page_text = fh.read()
    tags = {roff_text(line) for line in page_text.split("\n") if line.startswith(".B")}
    bad += ["vorlok(8): no rejection reason %s" % r for r in reasons if r not in tags]
    diagnostics = " ".join(roff_text(line) for line in section_of_page(page_text, "DIAGNOSTICS"))
    bad += ["vorlok(8), DIAGNOSTICS: no failure of the key exchange \"%s\"" % w for w in why
            if not re.search(pattern(w), diagnostics)]
    listed_plot_man = man_messages(os.path.join(src, "man", "vorlok-plot.1"))
    bad += match_messages("vorlok-plot(1), DIAGNOSTICS", listed_plot_man, plot, False)

    with open(help_file, encoding="utf-8") as fh:
        wanted = help_options(fh.read())
    have = readme_options(readme)
    if len(wanted) < 12:
        bad.append("vorlok --help was read badly: %s" % sorted(wanted))
    for o in sorted(wanted - have):
        bad.append("README.md, Options: no row for %s of vorlok --help" % o)
    for o in sorted(have - wanted):
        bad.append("README.md, Options: a row for %s, which vorlok --help does not have" % o)
    summary = ("%d messages of vorlok, %d of vorlok-plot, %d rejection reasons and %d failures "
               "of the NTS key exchange are listed as they are printed; the README's %d options "
               "are those of --help" % (len({f for f, _ in vorlok}), len({f for f, _ in plot}),
                                        len(reasons), len(why), len(have)))
    return bad, summary


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "links":
        bad, summary = check_links(sys.argv[2])
    elif len(sys.argv) == 4 and sys.argv[1] == "messages":
        bad, summary = check_messages(sys.argv[2], sys.argv[3])
    else:
        sys.exit("usage: doc_check.py links SRC | messages SRC HELP_FILE")
    for b in bad:
        print(b)
    if bad:
        return 1
    print(summary)
    return 0


if __name__ == "__main__":
    sys.exit(main())
