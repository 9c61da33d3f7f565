// Vantry file server for .NET hosts: the twelve exports of vantryserver.h
// (NativeMethods) and a small wrapper (VantryServer) that turns the library's
// JSON events into .NET events. One file, no assembly beyond the core
// library, so it compiles as it is into any project: `mcs` or `csc` with no
// references, a .NET Framework or a .NET 5+ project.
//
// The library: vantryserver.dll on Windows, libvantryserver.so on Linux;
// the name "vantryserver" finds both (the run-time adds the "lib" prefix and
// the ".so" suffix by itself). The library holds one server per process, so
// VantryServer is a static class.
//
// Threads: the events run on the library's threads (Connect on the PORTMAP
// listener's accept thread, Mount and Umount on the thread of the client's
// connection, the others on a thread of the library's), never on the host's
// UI thread. A
// handler returns quickly and hands UI work to its dispatcher. A handler may
// call Share, Unshare, GetCertFp, SetPeerCertFp, LogOnOff and ResultText;
// never Stop, Destroy, Start or Init (they wait for the very thread the
// handler runs on): hand those to another thread.
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Text;

namespace Vantry
{
    // The exports as the header declares them (the C calling convention).
    // Every 8-bit text is UTF-8, passed as NUL-terminated bytes: the
    // marshaller's own string conversion would use the ANSI code page on
    // Windows. Share and Unshare take UTF-16 texts (wchar_t on Windows,
    // char16_t elsewhere), which LPWStr gives on every system.
    public static class NativeMethods
    {
        public const string Library = "vantryserver";

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate int HostCallback(IntPtr eventJson);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int Init(byte[] address, uint port, byte[] baseFolder);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int Start(byte[] strSharePath, byte[] strAliasSharePath);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int Stop();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int Destroy();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern long Share([MarshalAs(UnmanagedType.LPWStr)] string strFileName,
                                        [MarshalAs(UnmanagedType.LPWStr)] string strFileRealPath,
                                        [MarshalAs(UnmanagedType.LPWStr)] string strSharePath);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern long Unshare([MarshalAs(UnmanagedType.LPWStr)] string strSharePath);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void SetCallbackFunction(HostCallback callback);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern void SetSvrIP(byte[] address);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int LogOnOff(IntPtr on);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int GetCertFp(byte[] buffer, int size);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int SetPeerCertFp(byte[] fingerprint);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr GetVantryServerErrorInfo(uint code);

        // A NUL-terminated UTF-8 text for the library; null stays null.
        public static byte[] Utf8(string text)
        {
            if (text == null) return null;
            byte[] bytes = new byte[Encoding.UTF8.GetByteCount(text) + 1];
            Encoding.UTF8.GetBytes(text, 0, text.Length, bytes, 0);
            return bytes;
        }

        // A NUL-terminated UTF-8 text of the library's, copied.
        public static string FromUtf8(IntPtr text)
        {
            if (text == IntPtr.Zero) return null;
            int length = 0;
            while (Marshal.ReadByte(text, length) != 0) length++;
            byte[] bytes = new byte[length];
            Marshal.Copy(text, bytes, 0, length);
            return Encoding.UTF8.GetString(bytes);
        }
    }

    // A client opened a PORTMAP connection. Set Refuse to close it at once.
    public sealed class ConnectEventArgs : EventArgs
    {
        public string Ip { get; internal set; }
        public string Port { get; internal set; }
        public bool Refuse { get; set; }
    }

    // A MOUNT succeeded (Mount) or a client unmounted (Umount); Point is
    // what it reached, as the header describes it.
    public sealed class MountEventArgs : EventArgs
    {
        public string Ip { get; internal set; }
        public string Point { get; internal set; }
    }

    // Start serves: the listen address, the three ports and whether TLS is on.
    public sealed class ServingEventArgs : EventArgs
    {
        public string Ip { get; internal set; }
        public string Portmap { get; internal set; }
        public string Nfs { get; internal set; }
        public string Mount { get; internal set; }
        public bool Tls { get; internal set; }
    }

    // Any event: its type, its fields and the JSON text as it came. Every
    // event reaches Event; one of a type this file does not know reaches
    // OtherEvent too, so a host hears of events added to later libraries.
    public sealed class RawEventArgs : EventArgs
    {
        public string Type { get; internal set; }
        public IDictionary<string, string> Fields { get; internal set; }
        public string Json { get; internal set; }
    }

    // A handler threw: the exception is kept from the library's thread (it
    // would end the process there) and reported here. A Connect whose
    // handler threw is refused.
    public sealed class HandlerFailedEventArgs : EventArgs
    {
        public string Json { get; internal set; }
        public Exception Exception { get; internal set; }
    }

    public static class VantryServer
    {
        public static event EventHandler<RawEventArgs> Event;
        public static event EventHandler<ConnectEventArgs> Connect;
        public static event EventHandler<MountEventArgs> Mount;
        public static event EventHandler<MountEventArgs> Umount;
        public static event EventHandler<ServingEventArgs> Serving;
        public static event EventHandler<EventArgs> Stopped;
        public static event EventHandler<RawEventArgs> OtherEvent;
        public static event EventHandler<HandlerFailedEventArgs> HandlerFailed;

        // The delegate the library holds. It lives in a static field for as
        // long as the library may call it: Stop clears the library's pointer,
        // but a callback may still be running on a connection's thread until
        // Destroy has returned, so it is never collected.
        private static readonly NativeMethods.HostCallback callback = OnNativeEvent;

        // Init(address, portmapPort, stagingFolder): 0, or a result code.
        public static int Init(string address, uint portmapPort, string baseFolder)
        {
            return NativeMethods.Init(NativeMethods.Utf8(address), portmapPort, NativeMethods.Utf8(baseFolder));
        }

        // Sets the library's callback to this class's events and blocks
        // until Stop (then 0), or returns a failure code at once. Run it on a
        // thread of its own.
        public static int Start(string sharePath, string aliasSharePath)
        {
            NativeMethods.SetCallbackFunction(callback);
            return NativeMethods.Start(NativeMethods.Utf8(sharePath), NativeMethods.Utf8(aliasSharePath));
        }

        public static int Stop() { return NativeMethods.Stop(); }

        public static int Destroy() { return NativeMethods.Destroy(); }

        public static long Share(string fileName, string realPath, string sharePath)
        {
            return NativeMethods.Share(fileName, realPath, sharePath);
        }

        public static long Unshare(string sharePath) { return NativeMethods.Unshare(sharePath); }

        public static void SetSvrIP(string address) { NativeMethods.SetSvrIP(NativeMethods.Utf8(address)); }

        public static void LogOnOff(bool on) { NativeMethods.LogOnOff(new IntPtr(on ? 1 : 0)); }

        // The library's certificate fingerprint (64 hex digits), or null
        // when it has none.
        public static string GetCertFp()
        {
            byte[] buffer = new byte[65];
            if (NativeMethods.GetCertFp(buffer, buffer.Length) != 0) return null;
            return Encoding.ASCII.GetString(buffer, 0, Array.IndexOf(buffer, (byte)0));
        }

        public static int SetPeerCertFp(string fingerprint)
        {
            return NativeMethods.SetPeerCertFp(NativeMethods.Utf8(fingerprint));
        }

        // The English text of a result code ("" for an unknown code).
        public static string ResultText(long code)
        {
            if (code < 0 || code > uint.MaxValue) return "";
            return NativeMethods.FromUtf8(NativeMethods.GetVantryServerErrorInfo((uint)code));
        }

        private static int OnNativeEvent(IntPtr eventJson)
        {
            string json = null;
            try
            {
                json = NativeMethods.FromUtf8(eventJson);
                return Dispatch(json);
            }
            catch (Exception e)
            {
                try
                {
                    EventHandler<HandlerFailedEventArgs> failed = HandlerFailed;
                    if (failed != null) failed(null, new HandlerFailedEventArgs { Json = json, Exception = e });
                }
                catch (Exception)
                {
                    // Nothing may leave for the library's thread.
                }
                return 1;
            }
        }

        // The callback's result: non-zero refuses a Connect, and is ignored
        // for every other event.
        private static int Dispatch(string json)
        {
            IDictionary<string, string> fields = FlatJson.Parse(json);
            string type;
            fields.TryGetValue("type", out type);
            RawEventArgs raw = new RawEventArgs { Type = type, Fields = fields, Json = json };
            Raise(Event, raw);
            switch (type)
            {
                case "Connect":
                    ConnectEventArgs connect = new ConnectEventArgs { Ip = Field(fields, "ip"), Port = Field(fields, "port") };
                    Raise(Connect, connect);
                    return connect.Refuse ? 1 : 0;
                case "Mount":
                    Raise(Mount, new MountEventArgs { Ip = Field(fields, "ip"), Point = Field(fields, "point") });
                    return 0;
                case "Umount":
                    Raise(Umount, new MountEventArgs { Ip = Field(fields, "ip"), Point = Field(fields, "point") });
                    return 0;
                case "Serving":
                    Raise(Serving, new ServingEventArgs {
                        Ip = Field(fields, "ip"), Portmap = Field(fields, "portmap"), Nfs = Field(fields, "nfs"),
                        Mount = Field(fields, "mount"), Tls = Field(fields, "tls") == "on" });
                    return 0;
                case "Stopped":
                    Raise(Stopped, EventArgs.Empty);
                    return 0;
                default:
                    Raise(OtherEvent, raw);
                    return 0;
            }
        }

        private static string Field(IDictionary<string, string> fields, string name)
        {
            string value;
            return fields.TryGetValue(name, out value) ? value : null;
        }

        private static void Raise<T>(EventHandler<T> handler, T args) where T : EventArgs
        {
            if (handler != null) handler(null, args);
        }
    }

    // A reader of the events' JSON: one flat object whose values are strings
    // (every event the library sends). The core library of .NET Framework and
    // Mono has no JSON reader (DataContractJsonSerializer lives in
    // System.Runtime.Serialization, which a one-file binding cannot count on
    // being referenced or installed), so this small one reads exactly that
    // shape, with every escape JSON has, and throws FormatException on
    // anything else.
    public static class FlatJson
    {
        public static IDictionary<string, string> Parse(string json)
        {
            if (json == null) throw new FormatException("no event text");
            Dictionary<string, string> fields = new Dictionary<string, string>();
            int at = 0;
            Expect(json, ref at, '{');
            SkipBlanks(json, ref at);
            if (at < json.Length && json[at] == '}')
            {
                at++;
            }
            else
            {
                while (true)
                {
                    string name = ReadString(json, ref at);
                    Expect(json, ref at, ':');
                    fields[name] = ReadString(json, ref at);
                    SkipBlanks(json, ref at);
                    if (at < json.Length && json[at] == ',') { at++; continue; }
                    Expect(json, ref at, '}');
                    break;
                }
            }
            SkipBlanks(json, ref at);
            if (at != json.Length) throw new FormatException("text after the event's object");
            return fields;
        }

        private static void SkipBlanks(string json, ref int at)
        {
            while (at < json.Length && (json[at] == ' ' || json[at] == '\t' || json[at] == '\n' || json[at] == '\r')) at++;
        }

        private static void Expect(string json, ref int at, char wanted)
        {
            SkipBlanks(json, ref at);
            if (at >= json.Length || json[at] != wanted)
                throw new FormatException("'" + wanted + "' expected at " + at);
            at++;
        }

        private static string ReadString(string json, ref int at)
        {
            Expect(json, ref at, '"');
            StringBuilder text = new StringBuilder();
            while (true)
            {
                if (at >= json.Length) throw new FormatException("unterminated string");
                char c = json[at++];
                if (c == '"') return text.ToString();
                if (c < ' ') throw new FormatException("control character in a string at " + (at - 1));
                if (c != '\\') { text.Append(c); continue; }
                if (at >= json.Length) throw new FormatException("unterminated escape");
                char escaped = json[at++];
                switch (escaped)
                {
                    case '"': text.Append('"'); break;
                    case '\\': text.Append('\\'); break;
                    case '/': text.Append('/'); break;
                    case 'b': text.Append('\b'); break;
                    case 'f': text.Append('\f'); break;
                    case 'n': text.Append('\n'); break;
                    case 'r': text.Append('\r'); break;
                    case 't': text.Append('\t'); break;
                    case 'u':
                        // Surrogate pairs arrive as two escapes, each one UTF-16 unit.
                        if (at + 4 > json.Length) throw new FormatException("short \\u escape");
                        int unit = 0;
                        for (int i = 0; i < 4; i++) unit = unit * 16 + HexDigit(json[at + i]);
                        at += 4;
                        text.Append((char)unit);
                        break;
                    default:
                        throw new FormatException("unknown escape \\" + escaped);
                }
            }
        }

        private static int HexDigit(char c)
        {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            throw new FormatException("not a hex digit in a \\u escape: " + c);
        }
    }
}
