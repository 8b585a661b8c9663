// Materialises folders that the provider's staging wrote, as the editor
// package does, so a test on the provider's side can check that both read
// the same names. Arguments: pairs of <staged folder> <project folder>.
// Prints one line per pair: the written logical paths joined with blanks,
// or the exception that stopped the run.
using System;
using System.IO;
using Qor.Editor.Bridge;

namespace Qor.Editor.Tests
{
    internal static class StagedRoundTrip
    {
        private static int Main(string[] args)
        {
            for (var i = 0; i + 1 < args.Length; i += 2)
            {
                try
                {
                    var manifest = BridgePackageOperations.ReadManifest(File.ReadAllText(Path.Combine(args[i], "manifest.sha256")));
                    var written = BridgePackageOperations.MaterializeEntries(args[i], args[i + 1], manifest, true);
                    Console.WriteLine("written: " + string.Join(" ", written.ToArray()));
                }
                catch (Exception e)
                {
                    Console.WriteLine(e.GetType().Name + ": " + e.Message);
                }
            }

            return 0;
        }
    }
}
