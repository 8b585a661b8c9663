using System.Runtime.CompilerServices;

[assembly: InternalsVisibleTo("Qor.Editor.Tests")]
