#!/usr/bin/env python3
"""Writes a realistic avatar material source for bench/material_pipeline.sh.

<work>/source/Avatar/Avatar.unitypackage: <avatar MB> in <assets> assets,
shaped like a bought avatar: two large models, a few dozen large textures,
and many small assets (materials, prefabs, animations, a few editor
scripts); the data is random, as compressed textures and models are.
<work>/source/Outfits/Outfit{1,2,3}.unitypackage: <outfit MB> each.
<work>/source/qor-dependencies.json: two declared dependencies.
<work>/vpm/: a package folder of <vpm MB> (package.json, models and
textures, half of them compressible text-like assets).
"""
import io, json, os, random, sys, tarfile, uuid

MB = 1 << 20


def random_bytes(rng, n):
    return rng.randbytes(n)


def add(tar, name, data):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mode = 0o644
    tar.addfile(info, io.BytesIO(data))


def package(path, total_mb, assets, seed, prefix):
    rng = random.Random(seed)
    total = total_mb * MB
    large = [("Models/Body.fbx", total * 12 // 100), ("Models/Hair.fbx", total * 12 // 100)]
    textures = max(4, assets // 75)
    tex_size = total * 60 // 100 // textures
    large += [(f"Textures/T{i:03d}.png", tex_size) for i in range(textures)]
    small_count = max(1, assets - len(large))
    small_total = max(0, total - sum(s for _, s in large))
    small_size = max(64, small_total // small_count)
    kinds = [".mat", ".prefab", ".anim", ".controller", ".asset"]
    items = list(large)
    for i in range(small_count):
        if i % 500 == 0:
            items.append((f"Editor/Tool{i}.cs", small_size))
        else:
            items.append((f"Parts/P{i // 100:02d}/Item{i:05d}{kinds[i % len(kinds)]}", small_size))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with tarfile.open(path, "w:gz", compresslevel=6, format=tarfile.GNU_FORMAT) as tar:
        for rel, size in items:
            guid = uuid.UUID(int=rng.getrandbits(128)).hex
            add(tar, f"{guid}/pathname", f"Assets/{prefix}/{rel}".encode())
            add(tar, f"{guid}/asset", random_bytes(rng, size))
            add(tar, f"{guid}/asset.meta", f"fileFormatVersion: 2\nguid: {guid}\n".encode())


def vpm_folder(root, total_mb, seed):
    rng = random.Random(seed)
    os.makedirs(root, exist_ok=True)
    with open(os.path.join(root, "package.json"), "w") as f:
        json.dump({"name": "com.nw-d.qor.local.bench", "version": "0.1.0"}, f)
    total = total_mb * MB
    files = 400
    size = total // files
    text = (b"m_Name: Material\n  m_Color: {r: 1, g: 0.5, b: 0.25, a: 1}\n" * (size // 50 + 1))[:size]
    for i in range(files):
        d = os.path.join(root, "Runtime", f"D{i // 50:02d}")
        os.makedirs(d, exist_ok=True)
        data = random_bytes(rng, size) if i % 2 == 0 else text
        with open(os.path.join(d, f"F{i:04d}.asset"), "wb") as f:
            f.write(data)


def main():
    work, avatar_mb, assets, outfit_mb, vpm_mb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    src = os.path.join(work, "source")
    package(os.path.join(src, "Avatar", "Avatar.unitypackage"), avatar_mb, assets, 1, "Avatar")
    for i in range(1, 4):
        package(os.path.join(src, "Outfits", f"Outfit{i}.unitypackage"), outfit_mb, max(30, assets // 10), 10 + i, f"Outfit{i}")
    with open(os.path.join(src, "qor-dependencies.json"), "w") as f:
        json.dump({"com.example.shader": ">=1.2.0", "com.example.tool": "^2.0.0"}, f)
    vpm_folder(os.path.join(work, "vpm"), vpm_mb, 99)


if __name__ == "__main__":
    main()
