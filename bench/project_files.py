#!/usr/bin/env python3
"""Writes a generated Unity project for the benchmarks that need a large one.

project_files.py <root> <files> <bytes per file> [--editor-package]

<root>/Assets holds <files> files of random bytes (each a rotation of one
block, so no two are equal) in folders of 200; Packages/manifest.json and
ProjectSettings/ProjectVersion.txt make it a project. --editor-package adds
the editor package's entry points, which the stand-in editor needs.
"""
import os, sys


def main():
    root, files, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    texts = [("Packages/manifest.json", '{"dependencies":{}}'),
             ("ProjectSettings/ProjectVersion.txt", "m_EditorVersion: 2022.3.22f1\n")]
    if "--editor-package" in sys.argv[4:]:
        texts += [("Packages/com.nw-d.qor/Editor/Bridge/BridgeEntryPoint.cs", "// entry\n"),
                  ("Packages/com.nw-d.qor/Editor/Wyk/WykProductionEntryPoint.cs", "// entry\n")]
    for name, text in texts:
        os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
        with open(os.path.join(root, name), "w") as f:
            f.write(text)
    block = os.urandom(size)
    for i in range(files):
        d = os.path.join(root, "Assets", f"d{i // 200:03d}", f"e{i % 10}")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"f{i:05d}.asset"), "wb") as f:
            f.write(block[i % 251:] + block[:i % 251])


if __name__ == "__main__":
    main()
