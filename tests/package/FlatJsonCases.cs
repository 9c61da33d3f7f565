// The .NET binding's reader of event texts: what it makes of each text the
// library sends (letter for letter, as the header prints them) and of the
// escapes JSON allows, and that it refuses texts of another shape rather
// than guessing. Exit 0 when every case holds.
using System;
using System.Collections.Generic;
using Vantry;

public static class FlatJsonCases
{
    sealed class Case
    {
        public string Json;
        public string[] Fields;  // name, value, name, value...; null: a FormatException
        public Case(string json, params string[] fields) { Json = json; Fields = fields; }
    }

    static readonly Case[] Cases =
    {
        new Case("{ \"type\" : \"Connect\" , \"ip\" : \"192.168.1.20\" , \"port\" : \"50012\" }",
                 "type", "Connect", "ip", "192.168.1.20", "port", "50012"),
        new Case("{ \"type\" : \"Mount\" , \"ip\" : \"10.0.0.1\" , \"point\" : \"\\\\share\" }",
                 "type", "Mount", "ip", "10.0.0.1", "point", "\\share"),
        // Umount: two blanks before the closing brace.
        new Case("{ \"type\" : \"Umount\" , \"ip\" : \"10.0.0.1\" , \"point\" : \"\\\\\\\\?\\\\C:\\\\docs\"  }",
                 "type", "Umount", "ip", "10.0.0.1", "point", "\\\\?\\C:\\docs"),
        new Case("{ \"type\" : \"Stopped\" }", "type", "Stopped"),
        new Case("{}"),
        new Case("{\"a\":\"\\\"\\/\\b\\f\\n\\r\\t\"}", "a", "\"/\b\f\n\r\t"),
        // UTF-16 escapes, a surrogate pair among them, and text as it is.
        new Case("{\"a\":\"\\u00e9\\u0416\\ud83d\\ude00 Журнал\"}", "a", "\u00e9\u0416\ud83d\ude00 Журнал"),
        new Case("{\"a\":\"1\",\"a\":\"2\"}", "a", "2"),
        new Case(null, null),
        new Case("", null),
        new Case("[]", null),
        new Case("{\"a\":1}", null),
        new Case("{\"a\":\"x\"", null),
        new Case("{\"a\":\"x\",}", null),
        new Case("{\"a\":\"x\"} extra", null),
        new Case("{\"a\":\"bad \\q escape\"}", null),
        new Case("{\"a\":\"\\u12g4\"}", null),
        new Case("{\"a\":\"\\u12\"}", null),
        new Case("{\"a\":\"line\nbreak\"}", null),
        new Case("{\"a\" \"x\"}", null),
    };

    public static int Main()
    {
        int failures = 0;
        foreach (Case c in Cases)
        {
            string outcome = Outcome(c.Json);
            string wanted = c.Fields == null ? "FormatException" : Describe(Pairs(c.Fields));
            if (outcome != wanted)
            {
                failures++;
                Console.WriteLine("FAILED: " + (c.Json ?? "(null)") + "\n  read:   " + outcome + "\n  wanted: " + wanted);
            }
        }
        Console.WriteLine((Cases.Length - failures) + " of " + Cases.Length + " cases hold");
        return failures == 0 ? 0 : 1;
    }

    static string Outcome(string json)
    {
        try { return Describe(FlatJson.Parse(json)); }
        catch (FormatException) { return "FormatException"; }
    }

    static IDictionary<string, string> Pairs(string[] fields)
    {
        Dictionary<string, string> pairs = new Dictionary<string, string>();
        for (int i = 0; i + 1 < fields.Length; i += 2) pairs[fields[i]] = fields[i + 1];
        return pairs;
    }

    static string Describe(IDictionary<string, string> fields)
    {
        List<string> names = new List<string>(fields.Keys);
        names.Sort(StringComparer.Ordinal);
        List<string> parts = new List<string>();
        foreach (string name in names) parts.Add(name + "=" + Escape(fields[name]));
        return "{" + string.Join(", ", parts.ToArray()) + "}";
    }

    static string Escape(string text)
    {
        System.Text.StringBuilder escaped = new System.Text.StringBuilder();
        foreach (char c in text) escaped.Append(c < ' ' || c > '~' ? string.Format("\\u{0:x4}", (int)c) : c.ToString());
        return escaped.ToString();
    }
}
