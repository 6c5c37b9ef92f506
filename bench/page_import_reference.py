#!/usr/bin/env python3
"""A plain converter of a ChatGPT export to Markdown: the floor the page import is measured
against. It loads each conversations member whole, walks the shown branch of every conversation
(from current_node up its parents), keeps the visible user and assistant text and writes one
Markdown file per conversation. No images, no HTML, no bookkeeping.

Usage: page_import_reference.py EXPORT.zip OUT_DIR
Prints one line: "<conversations written> <seconds>".
"""
import json
import os
import re
import sys
import time
import zipfile

MEMBER = re.compile(r"(^|/)conversations(-\d+)?\.json$")
UNSAFE = re.compile(r'[\\/:*?"<>|\x00-\x1f]+')


def shown_branch(conv):
    mapping = conv.get("mapping") or {}
    messages, seen = [], set()
    node_id = conv.get("current_node")
    # A parent missing from the mapping ends the walk; a cycle too.
    while node_id and node_id in mapping and node_id not in seen:
        seen.add(node_id)
        node = mapping[node_id] or {}
        messages.append(node.get("message"))
        node_id = node.get("parent")
    messages.reverse()
    return messages


def visible_text(msg):
    if not msg or msg.get("recipient", "all") != "all":
        return None
    if (msg.get("metadata") or {}).get("is_visually_hidden_from_conversation"):
        return None
    role = (msg.get("author") or {}).get("role")
    content = msg.get("content") or {}
    if role not in ("user", "assistant") or content.get("content_type") not in ("text", "multimodal_text"):
        return None
    text = "\n".join(p for p in content.get("parts") or [] if isinstance(p, str)).strip()
    return (role, text) if text else None


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    zip_path, out_dir = sys.argv[1], sys.argv[2]
    started = time.perf_counter()
    os.makedirs(out_dir, exist_ok=True)
    written = 0
    with zipfile.ZipFile(zip_path) as zf:
        members = sorted(n for n in zf.namelist() if MEMBER.search(n))
        if not members:
            sys.exit(f"{zip_path}: no conversations member")
        for name in members:
            with zf.open(name) as f:
                conversations = json.load(f)
            for conv in conversations:
                title = conv.get("title") or "Untitled"
                lines = [f"# {title}", ""]
                for msg in shown_branch(conv):
                    shown = visible_text(msg)
                    if shown:
                        lines += ["## " + ("You" if shown[0] == "user" else "ChatGPT"), "", shown[1], ""]
                # The running number keeps equal titles apart.
                file_name = f"{written:05d} {UNSAFE.sub('_', title)[:80].strip()}.md"
                with open(os.path.join(out_dir, file_name), "w", encoding="utf-8") as out:
                    out.write("\n".join(lines))
                written += 1
            del conversations
    print(written, f"{time.perf_counter() - started:.3f}")


if __name__ == "__main__":
    main()
