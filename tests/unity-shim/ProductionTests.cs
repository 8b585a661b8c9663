// Tests of the production scripts' pure parts (work project only).
using System;
using System.Collections.Generic;
using System.Text;
using Qor.Editor.Bridge;
using UnityEngine;

namespace Qor.Editor.Tests
{
    internal static partial class Program
    {
        // The rows the stand-in editor answers too: each check fails alike.
        private static void ProductionChecksTable(string path)
        {
            var rows = 0;
            foreach (var c in TableRows(path))
            {
                rows++;
                var command = new BridgeCommand
                {
                    schemaVersion = int.Parse(c[1]), commandId = "w1", projectId = "run-1", operation = c[2], dryRun = c[3] == "true"
                };
                var request = new WykProductionEntryPoint.Request
                {
                    schemaVersion = c[5], runId = c[6], sources = new List<WykProductionEntryPoint.Source>()
                };
                for (var i = 0; i < int.Parse(c[7]); i++)
                {
                    request.sources.Add(new WykProductionEntryPoint.Source
                    {
                        sourceId = "s" + i, assetPaths = c[8] == "-" ? null : new List<string>(c[8].Split(';'))
                    });
                }

                var bytes = Encoding.UTF8.GetBytes(string.Join("\t", c));
                var digest = BridgeCommandProcessor.Sha256Hex(bytes);
                var sent = c[9] == "upper" ? digest.ToUpperInvariant() : c[9] == "changed" ? BridgeCommandProcessor.Sha256Hex(new byte[] { 1 }) : digest;
                Equal("production check: " + c[0], c[11], Outcome(() =>
                {
                    WykProductionEntryPoint.CheckCommand(command, "2022.3.22f1", c[4] == "true");
                    WykProductionEntryPoint.CheckRequestHash(bytes, sent);
                    WykProductionEntryPoint.CheckBinding(request, command.projectId, c[10] == "-" ? null : c[10]);
                    return "ok";
                }));
            }

            Equal("production check rows read", true, rows > 0);
        }

        // The scene observation's rules over what the scene shows.
        private static void ObservationRules()
        {
            var sources = new List<WykProductionEntryPoint.Source>
            {
                new WykProductionEntryPoint.Source { sourceId = "src-0" }, new WykProductionEntryPoint.Source { sourceId = "src-1" },
            };
            var plain = new WykProductionEntryPoint.Owners { runId = "run-1" };
            var scoped = new WykProductionEntryPoint.Owners { runId = "run-1", activeAvatarKey = "recipe-2" };
            Equal("owned source", "src-1", WykProductionEntryPoint.OwnedSource(plain, "outfit-cb51f000ad01e2f1", sources).sourceId);
            Equal("owned source in a scope", "src-1",
                  WykProductionEntryPoint.OwnedSource(scoped, "recipe-2/outfit-cb51f000ad01e2f1", sources).sourceId);
            const string unbound = "InvalidOperationException: An owned object has no bound source identity.";
            Equal("owned source of another scope", unbound,
                  Outcome(() => WykProductionEntryPoint.OwnedSource(plain, "recipe-2/outfit-cb51f000ad01e2f1", sources).sourceId));
            Equal("owned source nobody requested", unbound,
                  Outcome(() => WykProductionEntryPoint.OwnedSource(plain, "outfit-0000000000000000", sources).sourceId));

            Func<WykProductionEntryPoint.ObservedSwitch> made = () => new WykProductionEntryPoint.ObservedSwitch
            {
                underAvatar = true, installers = 1, items = 1, toggles = 1, itemIsToggle = true, itemValue = 1f, itemDefault = true,
                label = "Hat", entries = 1, entryIsInstance = true, entryActive = true
            };
            var switches = new[]
            {
                new object[] { "as made", (Action<WykProductionEntryPoint.ObservedSwitch>)(m => { }), true },
                new object[] { "label of 80", (Action<WykProductionEntryPoint.ObservedSwitch>)(m => m.label = new string('h', 80)), true },
                new object[] { "label of 81", (Action<WykProductionEntryPoint.ObservedSwitch>)(m => m.label = new string('h', 81)), false },
                new object[] { "label with a control character", (Action<WykProductionEntryPoint.ObservedSwitch>)(m => m.label = "Hat\n"), false },
                new object[] { "blank label", (Action<WykProductionEntryPoint.ObservedSwitch>)(m => m.label = " "), false },
                new object[] { "moved out of the avatar", (Action<WykProductionEntryPoint.ObservedSwitch>)(m => m.underAvatar = false), false },
                new object[] { "two toggles", (Action<WykProductionEntryPoint.ObservedSwitch>)(m => m.toggles = 2), false },
                new object[] { "no installer", (Action<WykProductionEntryPoint.ObservedSwitch>)(m => m.installers = 0), false },
                new object[] { "a button", (Action<WykProductionEntryPoint.ObservedSwitch>)(m => m.itemIsToggle = false), false },
                new object[] { "value 2", (Action<WykProductionEntryPoint.ObservedSwitch>)(m => m.itemValue = 2f), false },
                new object[] { "default off for a shown outfit", (Action<WykProductionEntryPoint.ObservedSwitch>)(m => m.itemDefault = false), false },
                new object[] { "two entries", (Action<WykProductionEntryPoint.ObservedSwitch>)(m => m.entries = 2), false },
                new object[] { "entry for another object", (Action<WykProductionEntryPoint.ObservedSwitch>)(m => m.entryIsInstance = false), false },
                new object[] { "entry that hides", (Action<WykProductionEntryPoint.ObservedSwitch>)(m => m.entryActive = false), false },
            };
            foreach (var c in switches)
            {
                var menu = made();
                ((Action<WykProductionEntryPoint.ObservedSwitch>)c[1])(menu);
                var bound = new WykProductionEntryPoint.BoundObject { active = true };
                WykProductionEntryPoint.ObserveSwitch(bound, menu);
                Equal("switch " + c[0], c[2] + " True " + menu.label, bound.menuVerified + " " + bound.menuModified + " " + bound.toggleName);
            }

            var unswitched = new WykProductionEntryPoint.BoundObject { active = false };
            WykProductionEntryPoint.ObserveSwitch(unswitched, null);
            Equal("no switch", "True False ", unswitched.menuVerified + " " + unswitched.menuModified + " " + unswitched.toggleName);

            Func<string, bool, bool, string[], bool[], WykProductionEntryPoint.ObservedRenderer> renderer = (path, skinned, mesh, materials, shaders) =>
                new WykProductionEntryPoint.ObservedRenderer
                {
                    path = path, skinned = skinned, meshRenderer = !skinned, hasMesh = mesh, materials = new List<string>(materials),
                    shaders = new List<bool>(shaders)
                };
            var body = renderer("Body", true, true, new[] { "Assets/A/Skin.mat", null }, new[] { true, false });
            var noMesh = renderer("Hat/Mesh", true, false, new[] { "Assets/A/Hat.mat" }, new[] { false });
            noMesh.owner = "src-1";
            var particles = renderer("Fx", false, true, new[] { "Assets/A/Fx.mat" }, new[] { true });
            particles.meshRenderer = false;
            var odd = renderer("Odd", false, true, new[] { "Assets/../Evil.mat", "Assets/A/Tex.png", "", "Assets/A/Eye.mat" },
                               new[] { true, true, true, true });
            var scene = new List<WykProductionEntryPoint.ObservedRenderer> { body, noMesh, particles, odd };
            // body: an empty slot; hat: no mesh and no shader
            Equal("missing references", 3, WykProductionEntryPoint.MissingReferences(scene));
            var diagnostics = new List<BridgeDiagnostic>();
            var uses = WykProductionEntryPoint.CollectMaterialUse(scene, diagnostics);
            var listed = new List<string>();
            foreach (var use in uses)
            {
                listed.Add(use.owner + ":" + use.renderer + ":" + use.material);
            }

            Equal("material use", "avatar:Body:Assets/A/Skin.mat src-1:Hat/Mesh:Assets/A/Hat.mat avatar:Odd:Assets/A/Eye.mat",
                  string.Join(" ", listed.ToArray()));
            Equal("material use without warning", 0, diagnostics.Count);

            foreach (var c in new[] { new object[] { 511, 511, "" }, new object[] { 512, 512, "" }, new object[] { 600, 512,
                         "warning wyk.material_use.truncated Material use was truncated at 512 entries." } })
            {
                var many = new List<WykProductionEntryPoint.ObservedRenderer>();
                for (var i = 0; i < (int)c[0]; i++)
                {
                    many.Add(renderer("R" + i, i % 2 == 0, true, new[] { "Assets/M" + i + ".mat" }, new[] { true }));
                }

                var found = new List<BridgeDiagnostic>();
                var cut = WykProductionEntryPoint.CollectMaterialUse(many, found);
                Equal((int)c[0] + " material slots", c[1] + " " + c[2],
                      cut.Count + " " + string.Join("|", found.ConvertAll(d => d.severity + " " + d.code + " " + d.message).ToArray()));
            }

            var instances = new List<WykProductionEntryPoint.BoundObject>
            {
                new WykProductionEntryPoint.BoundObject { sourceId = "gone", exists = false },
                new WykProductionEntryPoint.BoundObject { sourceId = "coat", exists = true },
                new WykProductionEntryPoint.BoundObject { sourceId = "inner", exists = true },
            };
            Equal("renderer owner: first existing holder", "coat", WykProductionEntryPoint.RendererOwner(instances, i => i.sourceId != "x"));
            Equal("renderer owner: none holds it", "avatar", WykProductionEntryPoint.RendererOwner(instances, i => i.sourceId == "gone"));

            const string changed = "warning wyk.scene.relationships_changed Some saved object identities, bindings or switches need review. Previous settings do not prove the current scene.";
            const string references = "warning wyk.references.missing The result has missing mesh/material references. Review it in Unity.";
            foreach (var c in new[]
                     {
                         new object[] { "complete and whole", true, 0, false, "" },
                         new object[] { "incomplete", false, 0, false, changed },
                         new object[] { "missing references", true, 2, false, references },
                         new object[] { "both", false, 1, false, changed + "|" + references },
                         new object[] { "references already reported", true, 1, true, references },
                     })
            {
                var found = new List<BridgeDiagnostic>();
                if ((bool)c[3])
                {
                    found.Add(BridgeDiagnostic.Warning("wyk.references.missing", "The result has missing mesh/material references. Review it in Unity."));
                }

                WykProductionEntryPoint.ObservationWarnings((bool)c[1], (int)c[2], found);
                Equal("observation warnings: " + c[0], c[4],
                      string.Join("|", found.ConvertAll(d => d.severity + " " + d.code + " " + d.message).ToArray()));
            }

            Func<int, bool, int, string[], bool, WykProductionEntryPoint.ObservedBinding> seen = (merges, under, off, bones, skinned) =>
                new WykProductionEntryPoint.ObservedBinding
                {
                    merges = merges, instanceUnderAvatar = under, targetsOffAvatar = off, parentBones = new List<string>(bones),
                    holdsSkinnedMesh = skinned
                };
            foreach (var c in new[]
                     {
                         new object[] { "merged", seen(1, true, 0, new string[0], true), "merge_armature  True" },
                         new object[] { "merged twice", seen(2, true, 0, new[] { "Head" }, true), "merge_armature  True" },
                         new object[] { "merged, moved out of the avatar", seen(1, false, 0, new string[0], true), "merge_armature  False" },
                         new object[] { "merged onto its own bones", seen(1, true, 1, new string[0], true), "merge_armature  False" },
                         new object[] { "on the head", seen(0, true, 0, new[] { "Head" }, false), "attach_to_bone Head True" },
                         new object[] { "on the head with a skinned mesh", seen(0, true, 0, new[] { "Head" }, true), "attach_to_bone Head False" },
                         new object[] { "on an unmapped parent", seen(0, true, 0, new string[0], false), "unresolved  False" },
                         new object[] { "on a transform of two bones", seen(0, true, 0, new[] { "Chest", "UpperChest" }, false), "unresolved  False" },
                     })
            {
                var bound = new WykProductionEntryPoint.BoundObject();
                WykProductionEntryPoint.ObserveBinding(bound, (WykProductionEntryPoint.ObservedBinding)c[1]);
                Equal("binding: " + c[0], c[2], bound.binding + " " + bound.bone + " " + bound.bindingVerified);
            }

            var coat = new WykProductionEntryPoint.Source { sourceId = "coat", assetPaths = new List<string> { "Assets/Coat/Coat.prefab", "Assets/Coat/Coat.mat" } };
            var boots = new WykProductionEntryPoint.Source { sourceId = "boots", assetPaths = new List<string> { "Assets/Boots/Boots.prefab" } };
            var bare = new WykProductionEntryPoint.Source { sourceId = "bare", assetPaths = new List<string>() };
            Equal("prefab matches", true, WykProductionEntryPoint.PrefabMatches("Assets/Coat/Coat.prefab", coat, "Assets/Coat/Coat.prefab"));
            Equal("prefab of another source", false, WykProductionEntryPoint.PrefabMatches("Assets/Boots/Boots.prefab", coat, "Assets/Boots/Boots.prefab"));
            Equal("instance unpacked or replaced", false, WykProductionEntryPoint.PrefabMatches("Assets/Coat/Coat.prefab", coat, "Assets/Other.prefab"));
            Equal("no recorded prefab", false, WykProductionEntryPoint.PrefabMatches("", coat, ""));
            Equal("used sources in request order", "boots coat", string.Join(" ", WykProductionEntryPoint.UsedSourceIds(
                new List<WykProductionEntryPoint.Source> { boots, bare, coat },
                new HashSet<string> { "Assets/Coat/Coat.mat", "Assets/Boots/Boots.prefab", "Assets/Avatar.prefab" }).ToArray()));

            var worn = new List<WykProductionEntryPoint.Outfit> { new WykProductionEntryPoint.Outfit { sourceId = "coat" } };
            Equal("observed selection", "Assets/Avatar.prefab coat",
                  Outcome(() => { var o = WykProductionEntryPoint.ObservedSelection(true, "Assets/Avatar.prefab", worn); return o.avatarPrefab + " " + o.outfits[0].sourceId; }));
            Equal("incomplete proves nothing", null, WykProductionEntryPoint.ObservedSelection(false, "Assets/Avatar.prefab", worn));
            Equal("no outfit proves nothing", null, WykProductionEntryPoint.ObservedSelection(true, "Assets/Avatar.prefab", new List<WykProductionEntryPoint.Outfit>()));

            var missing = WykProductionEntryPoint.AvatarMissing();
            Equal("avatar missing", "warning wyk.avatar.missing The previously owned Avatar is missing. No same-name object is substituted.",
                  missing.severity + " " + missing.code + " " + missing.message);

            var two = new WykProductionEntryPoint.Owners
            {
                runId = "run-1",
                objects = new List<WykProductionEntryPoint.Owner>
                {
                    new WykProductionEntryPoint.Owner { key = "avatar" }, new WykProductionEntryPoint.Owner { key = "outfit-cb51f000ad01e2f1" },
                    new WykProductionEntryPoint.Owner { key = "recipe-2/avatar" }, new WykProductionEntryPoint.Owner { key = "recipe-2/avatars" },
                    new WykProductionEntryPoint.Owner { key = "recipe-2/menu-avatar" },
                }
            };
            Equal("avatar scopes", "[]|[recipe-2]", string.Join("|", WykProductionEntryPoint.AvatarScopes(two).ConvertAll(k => "[" + k + "]").ToArray()));
        }

        private static void ProductionRules()
        {
            foreach (var p in new[]
                     {
                         new object[] { "Assets/a/b.prefab", true }, new object[] { "Assets/a//b.prefab", false },
                         new object[] { "Assets/../x", false }, new object[] { "Assets/./x", false },
                         new object[] { "Assets\\x.prefab", false }, new object[] { "Assets/C:x", false },
                         new object[] { "Assets/a\0b", false }, new object[] { "Packages/p/x.prefab", false },
                         new object[] { "", false }, new object[] { null, false },
                     })
            {
                Equal("safe asset path " + p[0], p[1], WykProductionEntryPoint.SafeAssetPath((string)p[0]));
            }

            const string v5 = "InvalidOperationException: WYK requires Bridge v5 and bound command/project identities.";
            const string mode = "InvalidOperationException: Invalid operation write mode.";
            var commands = new[]
            {
                new object[] { "bound", 5, "w1", "p1", "wyk_assemble", false, "2022.3.22f1", true, "ok" },
                new object[] { "regional editor build", 5, "w1", "p1", "wyk_inspect", true, "2022.3.22f1c1", true, "ok" },
                new object[] { "version 4", 4, "w1", "p1", "wyk_assemble", false, "2022.3.22f1", true, v5 },
                new object[] { "no command id", 5, "", "p1", "wyk_assemble", false, "2022.3.22f1", true, v5 },
                new object[] { "no project id", 5, "w1", "", "wyk_assemble", false, "2022.3.22f1", true, v5 },
                new object[] { "other editor", 5, "w1", "p1", "wyk_assemble", false, "2022.3.21f1", true,
                               "InvalidOperationException: Unsupported actual Editor version: 2022.3.21f1" },
                new object[] { "core operation", 5, "w1", "p1", "inspect_project", true, "2022.3.22f1", true,
                               "InvalidOperationException: Unknown WYK operation." },
                new object[] { "patch in batch mode", 5, "w1", "p1", "wyk_ft_patch", false, "2022.3.22f1", true,
                               "InvalidOperationException: Creator patch menus require a dedicated interactive Editor session." },
                new object[] { "patch interactive", 5, "w1", "p1", "wyk_ft_patch", false, "2022.3.22f1", false, "ok" },
                new object[] { "inspection that writes", 5, "w1", "p1", "wyk_inspect", false, "2022.3.22f1", true, mode },
                new object[] { "dry assembly", 5, "w1", "p1", "wyk_assemble", true, "2022.3.22f1", true, mode },
            };
            foreach (var c in commands)
            {
                var command = new BridgeCommand
                {
                    schemaVersion = (int)c[1], commandId = (string)c[2], projectId = (string)c[3], operation = (string)c[4],
                    dryRun = (bool)c[5]
                };
                Equal("production command: " + c[0], c[8],
                      Outcome(() => { WykProductionEntryPoint.CheckCommand(command, (string)c[6], (bool)c[7]); return "ok"; }));
            }

            var request = Encoding.UTF8.GetBytes("{\"schemaVersion\":\"0.1\"}");
            var digest = BridgeCommandProcessor.Sha256Hex(request);
            const string changed = "InvalidOperationException: Production request hash changed.";
            Equal("request digest", "ok", Outcome(() => { WykProductionEntryPoint.CheckRequestHash(request, digest); return "ok"; }));
            foreach (var bad in new[] { digest.ToUpperInvariant(), "sha256:" + digest, digest + " " })
            {
                Equal("request digest form " + bad, changed, Outcome(() => { WykProductionEntryPoint.CheckRequestHash(request, bad); return "ok"; }));
            }

            var edited = (byte[])request.Clone();
            edited[2] ^= 1;
            Equal("request changed by one byte", changed, Outcome(() => { WykProductionEntryPoint.CheckRequestHash(edited, digest); return "ok"; }));

            const string binding = "InvalidOperationException: Production request binding is invalid.";
            const string marker = "InvalidOperationException: This is not the bound WYK work project.";
            const string unsafePath = "InvalidOperationException: A source contains an unsafe asset path.";
            Func<int, string[], WykProductionEntryPoint.Request> build = (count, paths) =>
            {
                var r = new WykProductionEntryPoint.Request { schemaVersion = "0.1", runId = "run-1", sources = new List<WykProductionEntryPoint.Source>() };
                for (var i = 0; i < count; i++)
                {
                    r.sources.Add(new WykProductionEntryPoint.Source { sourceId = "s" + i, assetPaths = new List<string>(paths ?? new string[0]) });
                }

                if (paths == null && count > 0)
                {
                    r.sources[0].assetPaths = null;
                }

                return r;
            };
            var bindings = new[]
            {
                new object[] { "64 sources", build(64, new[] { "Assets/a.prefab" }), "p-run-1", " run-1\n", "ok" },
                new object[] { "65 sources", build(65, new[] { "Assets/a.prefab" }), "run-1", "run-1", binding },
                new object[] { "other run", build(1, new[] { "Assets/a.prefab" }), "run-2", "run-1", binding },
                new object[] { "no sources", new WykProductionEntryPoint.Request { schemaVersion = "0.1", runId = "run-1" }, "run-1", "run-1", binding },
                new object[] { "request version", new WykProductionEntryPoint.Request { schemaVersion = "0.2", runId = "run-1", sources = new List<WykProductionEntryPoint.Source>() }, "run-1", "run-1", binding },
                new object[] { "no run marker", build(1, new[] { "Assets/a.prefab" }), "run-1", null, marker },
                new object[] { "marker of another run", build(1, new[] { "Assets/a.prefab" }), "run-1", "run-9", marker },
                new object[] { "double slash", build(1, new[] { "Assets/a//b.prefab" }), "run-1", "run-1", unsafePath },
                new object[] { "climbing", build(1, new[] { "Assets/ok.prefab", "Assets/../x" }), "run-1", "run-1", unsafePath },
                new object[] { "no path list", build(1, null), "run-1", "run-1", unsafePath },
            };
            foreach (var b in bindings)
            {
                var r = (WykProductionEntryPoint.Request)b[1];
                var project = (string)b[2] == "p-run-1" ? "run-1" : (string)b[2];
                Equal("request binding: " + b[0], b[4],
                      Outcome(() => { WykProductionEntryPoint.CheckBinding(r, project, (string)b[3]); return "ok"; }));
            }

            var withTarget = new WykProductionEntryPoint.Request();
            WykProductionEntryPoint.ApplyAbsentRecordRules(withTarget);
            Equal("apply target without avatar is none", null, withTarget.applyTarget);

            var zero = new[] { 0.0, 0.0, 0.0 };
            var one = new[] { 1.0, 1.0, 1.0 };
            var identity = new[] { 0.0, 0.0, 0.0, 1.0 };
            Func<double, double[]> aboutY = degrees =>
                new[] { 0.0, Math.Sin(degrees * Math.PI / 360), 0.0, Math.Cos(degrees * Math.PI / 360) };
            var fits = new[]
            {
                new object[] { "still", zero, identity, one, false },
                new object[] { "moved 0.0001", new[] { 0.0001, 0.0, 0.0 }, identity, one, false },
                new object[] { "moved 0.00011", new[] { 0.0, 0.00011, 0.0 }, identity, one, true },
                new object[] { "scaled 0.00011", zero, identity, new[] { 1.0, 1.0, 1.00011 }, true },
                new object[] { "turned 0.005°", zero, aboutY(0.005), one, false },
                new object[] { "turned 0.011°", zero, aboutY(0.011), one, true },
                new object[] { "the same turn signed the other way", zero, new[] { 0.0, 0.0, 0.0, -1.0 }, one, false },
            };
            foreach (var f in fits)
            {
                Equal("fit " + f[0], f[4], WykProductionEntryPoint.FitMoved((double[])f[1], zero, (double[])f[2], identity, (double[])f[3], one));
            }

            Equal("short hash", "cb51f000ad01e2f1", WykProductionEntryPoint.ShortHash("src-1"));
            var plain = new WykProductionEntryPoint.Owners { runId = "run-1" };
            var scoped = new WykProductionEntryPoint.Owners { runId = "run-1", activeAvatarKey = "recipe-2" };
            Equal("outfit key", "outfit-cb51f000ad01e2f1", WykProductionEntryPoint.OutfitKey(plain, "src-1"));
            Equal("menu key", "menu-cb51f000ad01e2f1", WykProductionEntryPoint.MenuKey(plain, "src-1"));
            Equal("scoped outfit key", "recipe-2/outfit-cb51f000ad01e2f1", WykProductionEntryPoint.OutfitKey(scoped, "src-1"));
            Equal("scoped avatar key", "recipe-2/avatar", WykProductionEntryPoint.ScopedKey(scoped, "avatar"));

            foreach (var l in new[]
                     {
                         new object[] { new string('a', 80), true }, new object[] { new string('a', 81), false },
                         new object[] { "Hat\u0007", false }, new object[] { "  ", false }, new object[] { "帽子 on", true },
                     })
            {
                Equal("toggle label of " + ((string)l[0]).Length, l[1], WykProductionEntryPoint.ToggleLabelValid((string)l[0]));
            }

            const string invalid = "InvalidOperationException: Saved object ownership is invalid.";
            Func<string, string[], WykProductionEntryPoint.Owners> owners = (run, keys) =>
            {
                var o = new WykProductionEntryPoint.Owners { runId = run, objects = new List<WykProductionEntryPoint.Owner>() };
                foreach (var key in keys)
                {
                    o.objects.Add(key == null ? null : new WykProductionEntryPoint.Owner { key = key });
                }

                return o;
            };
            var ownership = new[]
            {
                new object[] { "valid", owners("run-1", new[] { "avatar", "outfit-1", "recipe-2/avatar" }), "ok" },
                new object[] { "duplicate key", owners("run-1", new[] { "avatar", "avatar" }), invalid },
                new object[] { "other run", owners("run-2", new[] { "avatar" }), invalid },
                new object[] { "empty key", owners("run-1", new[] { "avatar", "" }), invalid },
                new object[] { "missing entry", owners("run-1", new string[] { null }), invalid },
                new object[] { "no object list", new WykProductionEntryPoint.Owners { runId = "run-1" }, invalid },
                new object[] { "empty file", null, invalid },
            };
            foreach (var o in ownership)
            {
                var record = (WykProductionEntryPoint.Owners)o[1];
                Equal("ownership: " + o[0], o[2], Outcome(() => { WykProductionEntryPoint.CheckOwnership(record, "run-1"); return "ok"; }));
            }

            var recipe = new WykProductionEntryPoint.Owners
            {
                runId = "run-1",
                objects = new List<WykProductionEntryPoint.Owner>
                {
                    new WykProductionEntryPoint.Owner { key = "avatar" }, new WykProductionEntryPoint.Owner { key = "recipe-2/avatar" },
                }
            };
            foreach (var k in new[]
                     {
                         new object[] { "recipe-3", true }, new object[] { "recipe-2", false }, new object[] { "Recipe-3", false },
                         new object[] { "recipe-" + new string('a', 53), true }, new object[] { "recipe-" + new string('a', 54), false },
                         new object[] { "recipe_3", false }, new object[] { "avatar-3", false }, new object[] { "", false },
                     })
            {
                Equal("new avatar key " + k[0], k[1], WykProductionEntryPoint.NewAvatarKeyValid((string)k[0], recipe));
            }

            Equal("preview id of 160", true, WykProductionEntryPoint.PreviewCommandIdValid(new string('c', 160)));
            Equal("preview id of 161", false, WykProductionEntryPoint.PreviewCommandIdValid(new string('c', 161)));
            Equal("preview id with a dot", false, WykProductionEntryPoint.PreviewCommandIdValid("c.1"));
            var names = new List<string>();
            for (var i = 0; i < 130; i++)
            {
                names.Add(WykProductionEntryPoint.CandidatePreviewName(i) ?? "-");
            }

            Equal("130 candidates", "candidate-000.png candidate-001.png candidate-127.png - -",
                  names[0] + " " + names[1] + " " + names[127] + " " + names[128] + " " + names[129]);

            // Outfit > Bow, Bow > Ribbon, Hat > Tag#2 (its own name)
            UnityShim.Scenes.NewSingle("");
            var outfit = new GameObject("Outfit").transform;
            Func<Transform, string, Transform> add = (parent, name) =>
            {
                var child = new GameObject(name).transform;
                child.SetParent(parent, false);
                return child;
            };
            var bow1 = add(outfit, "Bow");
            var bow2 = add(outfit, "Bow");
            var hat = add(outfit, "Hat");
            var tag = add(hat, "Tag#2");
            var ribbon = add(bow2, "Ribbon");
            foreach (var c in new[]
                     {
                         new object[] { outfit, "" }, new object[] { bow1, "Bow#1" }, new object[] { bow2, "Bow#2" },
                         new object[] { hat, "Hat" }, new object[] { tag, "Hat/Tag#2" }, new object[] { ribbon, "Bow#2/Ribbon" },
                     })
            {
                var node = (Transform)c[0];
                Equal("path of " + c[1], c[1], WykProductionEntryPoint.TransformPath(outfit, node));
                Equal("find " + c[1], node, WykProductionEntryPoint.FindByPath(outfit, (string)c[1]));
            }

            Equal("find Bow#3", null, WykProductionEntryPoint.FindByPath(outfit, "Bow#3"));
            Equal("find Bow", bow1, WykProductionEntryPoint.FindByPath(outfit, "Bow"));
            Equal("find Hat/Nothing", null, WykProductionEntryPoint.FindByPath(outfit, "Hat/Nothing"));

            Equal("angle between two turns", 30.0, Math.Round(WykProductionEntryPoint.RotationAngleDegrees(aboutY(10), aboutY(40)), 9));
        }
    }
}
