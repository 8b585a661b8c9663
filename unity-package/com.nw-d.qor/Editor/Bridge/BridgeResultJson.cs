using System;
using System.Collections;
using System.Globalization;
using System.Reflection;
using System.Text;
using UnityEngine;

namespace Qor.Editor.Bridge
{
    // The result file's text. A version-4 result is written compactly: no
    // whitespace, null members left out, and the data members that only a
    // receipt, a plan, a snapshot or an instance fills left out while empty.
    // Every other result is Unity's pretty JSON of all its fields.
    internal static class BridgeResultJson
    {
        private static readonly string[] DataMembersOmittedWhenEmpty =
        {
            "commandFingerprint", "planHash", "snapshotId", "restoredFrom", "instanceGlobalObjectId"
        };

        public static string Serialize(BridgeResult result)
        {
            if (result == null || result.schemaVersion != 4)
            {
                return JsonUtility.ToJson(result, true);
            }

            var text = new StringBuilder();
            WriteObject(text, result);
            return text.ToString();
        }

        internal static void WriteString(StringBuilder text, string value)
        {
            text.Append('"');
            foreach (var c in value)
            {
                switch (c)
                {
                    case '"': text.Append("\\\""); break;
                    case '\\': text.Append("\\\\"); break;
                    case '\b': text.Append("\\b"); break;
                    case '\f': text.Append("\\f"); break;
                    case '\n': text.Append("\\n"); break;
                    case '\r': text.Append("\\r"); break;
                    case '\t': text.Append("\\t"); break;
                    default:
                        if (c < ' ')
                        {
                            text.Append("\\u").Append(((int)c).ToString("x4", CultureInfo.InvariantCulture));
                        }
                        else
                        {
                            text.Append(c);
                        }

                        break;
                }
            }

            text.Append('"');
        }

        private static void WriteObject(StringBuilder text, object value)
        {
            var type = value.GetType();
            if (type != typeof(BridgeResult) && type != typeof(BridgeData) && type != typeof(BridgeDiagnostic) &&
                type != typeof(BridgeStep) && type != typeof(BridgeResolvedSource))
            {
                throw new InvalidOperationException("Unsupported Bridge wire DTO: " + type.Name);
            }

            // Declaration order, which is the order of the fields' metadata.
            var fields = type.GetFields(BindingFlags.Public | BindingFlags.Instance);
            Array.Sort(fields, (a, b) => a.MetadataToken.CompareTo(b.MetadataToken));
            text.Append('{');
            var first = true;
            foreach (var field in fields)
            {
                var member = field.GetValue(value);
                if (member == null || LeftOut(value, field.Name, member))
                {
                    continue;
                }

                if (!first)
                {
                    text.Append(',');
                }

                first = false;
                WriteString(text, field.Name);
                text.Append(':');
                WriteValue(text, member);
            }

            text.Append('}');
        }

        private static bool LeftOut(object owner, string name, object member)
        {
            var result = owner as BridgeResult;
            if (result != null)
            {
                // A production job that failed before its snapshot has no
                // execution data to report.
                return name == "data" && result.operation == "execute_production_job" && result.status == "failed" &&
                       !result.data.dryRun && string.IsNullOrEmpty(result.data.snapshotId);
            }

            var text = member as string;
            if (text == null || text.Length != 0)
            {
                return false;
            }

            if (owner is BridgeData)
            {
                return Array.IndexOf(DataMembersOmittedWhenEmpty, name) >= 0;
            }

            return owner is BridgeResolvedSource && name == "warehouseItemId";
        }

        private static void WriteValue(StringBuilder text, object value)
        {
            var s = value as string;
            if (s != null)
            {
                WriteString(text, s);
                return;
            }

            if (value is bool)
            {
                text.Append((bool)value ? "true" : "false");
                return;
            }

            if (value is int)
            {
                text.Append(((int)value).ToString(CultureInfo.InvariantCulture));
                return;
            }

            var list = value as IList;
            if (list != null)
            {
                text.Append('[');
                var first = true;
                foreach (var item in list)
                {
                    if (item == null)
                    {
                        continue;
                    }

                    if (!first)
                    {
                        text.Append(',');
                    }

                    first = false;
                    WriteValue(text, item);
                }

                text.Append(']');
                return;
            }

            WriteObject(text, value);
        }
    }
}
