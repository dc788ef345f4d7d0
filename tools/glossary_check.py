#!/usr/bin/env python3
"""Check the built-in glossary text: format, counts and the fixed rows.

Usage: python3 tools/glossary_check.py [path/to/glossary.tsv]
Exit status 0 when every check passes.
"""
import sys
import unicodedata
from pathlib import Path

DEFAULT = Path(__file__).resolve().parent.parent / "libs" / "ks_glossary" / "glossary.tsv"
# The fixed keys, one per line in text order (the test of the embedded text reads the same file).
KEYS = Path(__file__).resolve().parent.parent / "libs" / "ks_glossary" / "tests" / "data" / "builtin_keys.txt"

HEADER = [
    "# Kestrun glossary 2",
    "# Встроенный словарь ru <-> en терминов SFX (S08b).",
    "# Строка — пара: русские формы<TAB>английские формы; формы — через запятую.",
    "# Ключ пары — первая русская форма. Своя пара пользователя с тем же ключом",
    "# заменяет встроенную целиком. Источники: категории и подкатегории UCS,",
]

SECTION_PAIRS = [144, 154, 129, 130, 137, 130, 159, 130, 86, 115, 125, 130, 8]

SECTION_TITLES = [
    "шаги, движение, поверхности, одежда (UCS: FOOTSTEPS, MOVEMENT, CLOTH, LEATHER)",
    "двери, окна, ящики, мебель, быт (UCS: DOORS, WINDOWS, DRAWERS, OBJECTS)",
    "оружие, бой, взрывы, разрушение (UCS: GUNS, WEAPONS, BULLETS, EXPLOSIONS, FIGHT, GORE, DESTRUCTION)",
    "вода, жидкости, погода, стихии, природа (UCS: WATER, LIQUID & MUD, RAIN, WEATHER, WIND, FIRE, ICE, SNOW, "
    "GEOTHERMAL, NATURAL DISASTER, ROCKS, DIRT & SAND, VEGETATION)",
    "люди, голоса, толпа, тело (UCS: VOICES, HUMAN, CROWDS, FARTS)",
    "транспорт (UCS: VEHICLES, AIRCRAFT, BOATS, TRAINS, MOTORS, HORNS)",
    "механика, инструменты, электричество, техника, интерфейс (UCS: MACHINES, MECHANICAL, TOOLS, ELECTRICITY, "
    "COMPUTERS, COMMUNICATIONS, ALARMS, BEEPS, CLOCKS, USER INTERFACE, EQUIPMENT)",
    "животные, птицы, насекомые, существа (UCS: ANIMALS, BIRDS, INSECTS, CREATURES, WINGS)",
    "места, атмосферы, акустика (UCS: AMBIENCE, ROOM TONE)",
    "материалы, предметы, еда и посуда (UCS: METAL, WOOD, GLASS, PAPER, PLASTIC, RUBBER, CERAMICS, CHAINS, ROPE, "
    "FOOD & DRINK, KITCHEN)",
    "дизайн, фантастика, магия, мультфильмы, музыка (UCS: DESIGNED, SCIFI, MAGIC, CARTOON, LASERS, MUSICAL, "
    "WHOOSHES, SWOOSHES, ROBOTS, HORROR)",
    "характер звука и действия (описательные слова имён SFX)",
    "перенесено из словаря S01 (v1)",
]

FIXED_ROWS = [
    ("шаг, шажок", "step, footstep, pace, steps"),
    ("шаги, шагов, поступь", "footsteps, steps, foley, feet, fullstep, walk"),
    ("подъём, восхождение", "climb, climbing, ascend, ascent"),
    ("колесо, колёса, колеса", "wheel, wheels, tire"),
    ("вертолёт, вертолеты, вертолёты", "helicopter, helicopters, chopper, heli"),
    ("моно, монофонический", "mono, monophonic, mono"),
    ("молния, застёжка, молнии",
     "zipper, zip, zippers, fastener, lightning, bolt, strike, flash, thunder, buckle"),
    ("автомобиль, автомобили, автомобиля, автомобильный, автомобильные, авто",
     "car, cars, automobile, automobiles, avtomobiles, auto, automotive, vehicle"),
    ("металл, металла, металлы, металлический, железо, железный",
     "metal, metals, metallic, iron, steel, metl"),
    ("автомат, автоматы, калашников", "rifle, assault, ak, ak47, carbine, machinegun"),
    ("хэт, хэты, хай-хэт, хайхэт", "hihat, hihats, hat, hats"),
    ("тон", "tone, pitch"),
]

TOTAL_BYTES = 100025
TOTAL_RU = 3494
TOTAL_EN = 5598


def cyrillic(s):
    return any("\u0400" <= c <= "\u052f" for c in s)


def fold(s):
    return unicodedata.normalize("NFC", unicodedata.normalize("NFC", s).lower())


def search_key(s):
    return fold(s).replace("ё", "е")


def main():
    path = Path(sys.argv[1]) if len(sys.argv) > 1 else DEFAULT
    raw = path.read_bytes()
    errors = []

    def err(msg):
        errors.append(msg)

    if raw.startswith(b"\xef\xbb\xbf"):
        err("byte-order mark")
    if b"\r" in raw:
        err("carriage return")
    if not raw.endswith(b"\n"):
        err("no final line feed")
    if len(raw) != TOTAL_BYTES:
        err(f"{len(raw)} bytes, expected {TOTAL_BYTES}")
    text = raw.decode("utf-8")
    if unicodedata.normalize("NFC", text) != text:
        err("text is not NFC")
    lines = text.split("\n")[:-1]

    if lines[:5] != HEADER:
        err("the five header lines differ")
    n = 0
    while n < len(lines) and lines[n].startswith("#"):
        n += 1
    for ln in lines[5:n]:
        if ";" in ln:
            err(f"semicolon in a free header line: {ln}")
    if n >= len(lines) or lines[n] != "":
        err("no blank line after the header")

    sections = []  # (title, [(line no, ru list, en list, ru cell, en cell)])
    keys = {}
    total_ru = total_en = 0
    i = n + 1
    while i < len(lines):
        title = lines[i]
        if not (title.startswith("# --- ") and title.endswith(" ---")):
            err(f"line {i + 1}: expected a section line")
            break
        pairs = []
        i += 1
        while i < len(lines) and lines[i] != "":
            ln = lines[i]
            no = i + 1
            i += 1
            if ln.startswith("#"):
                err(f"line {no}: comment inside a section")
                continue
            if ln.count("\t") != 1:
                err(f"line {no}: {ln.count(chr(9))} tabs")
                continue
            if ";" in ln:
                err(f"line {no}: semicolon")
            rc, ec = ln.split("\t")
            ru, en = [], []
            for cell, out, lang in ((rc, ru, "ru"), (ec, en, "en")):
                seen = set()
                pieces = cell.split(", ")
                if ", ".join(pieces) != cell:
                    err(f"line {no}: odd separators in {lang} cell")
                for p in pieces:
                    if p != p.strip() or not p:
                        err(f"line {no}: empty or padded form {p!r}")
                        continue
                    if any(c.isspace() for c in p) or "," in p:
                        err(f"line {no}: not one word: {p!r}")
                    if fold(p) != p:
                        err(f"line {no}: not folded: {p!r}")
                    if lang == "ru" and not cyrillic(p):
                        err(f"line {no}: Russian form without Cyrillic: {p!r}")
                    if lang == "en" and cyrillic(p):
                        err(f"line {no}: English form with Cyrillic: {p!r}")
                    k = search_key(p)
                    if k in seen:
                        continue
                    seen.add(k)
                    out.append(p)
            if not 1 <= len(ru) <= 6:
                err(f"line {no}: {len(ru)} Russian forms")
            if not 1 <= len(en) <= 10:
                err(f"line {no}: {len(en)} English forms")
            key = search_key(ru[0]) if ru else ""
            if key in keys:
                err(f"line {no}: key {key} repeats line {keys[key]}")
            keys[key] = no
            total_ru += len(ru)
            total_en += len(en)
            pairs.append((no, ru, en, rc, ec))
        sections.append((title, pairs))
        i += 1  # the blank line between sections

    titles = [t[len("# --- "):-len(" ---")] for t, _ in sections]
    if titles != SECTION_TITLES:
        err(f"section lines differ: {[t for t, w in zip(titles, SECTION_TITLES) if t != w]}")
    counts = [len(p) for _, p in sections]
    if counts != SECTION_PAIRS:
        err(f"section pair counts {counts}")
    allpairs = [p for _, ps in sections for p in ps]
    if KEYS.exists():
        want = KEYS.read_text(encoding="utf-8").split("\n")[:-1]
        got = [p[1][0] if p[1] else "" for p in allpairs]
        if got != want:
            at = next((i for i, (g, w) in enumerate(zip(got, want)) if g != w), min(len(got), len(want)))
            err(f"keys differ from {KEYS.name} at pair {at + 1}")
    else:
        err(f"no {KEYS}")
    cells = {(p[3], p[4]) for p in allpairs}
    for row in FIXED_ROWS:
        if row not in cells:
            err(f"fixed row missing: {row}")
    if allpairs and (allpairs[0][3], allpairs[0][4]) != FIXED_ROWS[0]:
        err("the first pair differs")
    if allpairs and (allpairs[-1][3], allpairs[-1][4]) != FIXED_ROWS[-1]:
        err("the last pair differs")
    if total_ru != TOTAL_RU:
        err(f"{total_ru} Russian forms, expected {TOTAL_RU}")
    if total_en != TOTAL_EN:
        err(f"{total_en} English forms, expected {TOTAL_EN}")
    sha = [p[1][0] for p in allpairs
           if any(search_key(f).startswith("ша") for f in p[1] + p[2])]
    if len(sha) != 12:
        err(f"{len(sha)} pairs begin a form with 'ша': {sha}")

    print(f"{len(raw)} bytes, {len(allpairs)} pairs in {len(sections)} sections, "
          f"{total_ru} Russian and {total_en} English forms")
    for e in errors:
        print("error:", e)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
