// A small .NET host of the Vantry library: it serves one folder as NAME
// below the root, prints every event, and stops on "quit" or the end of its
// standard input. Build it with the binding, for example
//   mcs -out:ShareFolder.exe ShareFolder.cs ../../bindings/dotnet/VantryServer.cs
// and run it where the library is found (beside it on Windows; on Linux in
// a folder of LD_LIBRARY_PATH or the system's):
//   mono ShareFolder.exe [--admit IP] PORTMAP_PORT FOLDER [FINGERPRINT...]
// Each FINGERPRINT is a client certificate to admit (with TLS on, no other
// client gets an answer). With --admit, the Connect event refuses every
// client from another address.
using System;
using System.IO;
using System.Linq;
using System.Threading;
using Vantry;

public static class ShareFolder
{
    // The staging folder's root share: the library removes it, with all in
    // it, when it is unloaded, so it is a fresh folder of the example's own.
    const string RootShare = "\\share\\";

    public static int Main(string[] args)
    {
        string admit = null;
        if (args.Length >= 2 && args[0] == "--admit")
        {
            admit = args[1];
            args = args.Skip(2).ToArray();
        }
        uint portmap;
        if (args.Length < 2 || !uint.TryParse(args[0], out portmap) || portmap == 0 || portmap > 65535)
        {
            Console.Error.WriteLine("usage: ShareFolder.exe [--admit IP] PORTMAP_PORT FOLDER [FINGERPRINT...]");
            return 2;
        }
        string folder = Path.GetFullPath(args[1]).TrimEnd(Path.DirectorySeparatorChar);
        string name = Path.GetFileName(folder);
        if (!Directory.Exists(folder) || name.Length == 0)
        {
            Console.Error.WriteLine("not a folder: " + args[1]);
            return 2;
        }

        VantryServer.Connect += (sender, e) =>
        {
            e.Refuse = admit != null && e.Ip != admit;
            Print("event Connect " + e.Ip + " " + e.Port + (e.Refuse ? " refused" : ""));
        };
        VantryServer.Mount += (sender, e) => Print("event Mount " + e.Ip + " " + e.Point);
        VantryServer.Umount += (sender, e) => Print("event Umount " + e.Ip + " " + e.Point);
        ManualResetEvent serving = new ManualResetEvent(false);
        VantryServer.Serving += (sender, e) =>
        {
            Print("serving portmap " + e.Portmap + " nfs " + e.Nfs + " mount " + e.Mount + " tls " + (e.Tls ? "on" : "off"));
            serving.Set();
        };
        VantryServer.Stopped += (sender, e) => Print("event Stopped");
        VantryServer.OtherEvent += (sender, e) => Print("event " + e.Json);
        VantryServer.HandlerFailed += (sender, e) => Print("handler failed: " + e.Exception.Message);

        string staging = Path.Combine(Path.GetTempPath(), "vantry-dotnet-" + Guid.NewGuid().ToString("N"));
        string rootFolder = Path.Combine(staging, "share");
        // The placeholder through which a client finds NAME at the top.
        Directory.CreateDirectory(Path.Combine(rootFolder, name));
        try
        {
            return Serve(portmap, staging, folder, name, args, serving);
        }
        finally
        {
            if (Directory.Exists(staging)) Directory.Delete(staging, true);
        }
    }

    static int Serve(uint portmap, string staging, string folder, string name, string[] args, ManualResetEvent serving)
    {
        int result = VantryServer.Init("127.0.0.1", portmap, staging);
        if (result != 0) return Failed("Init", result);
        for (int i = 2; i < args.Length; i++)
        {
            result = VantryServer.SetPeerCertFp(args[i]);
            if (result != 0) return Failed("SetPeerCertFp", result);
        }
        Print("fingerprint " + VantryServer.GetCertFp());

        int startResult = 0;
        Thread server = new Thread(() => { startResult = VantryServer.Start(RootShare, "/"); });
        server.Start();
        // Serving once the event says so; Start returning first is its failure.
        DateTime bound = DateTime.UtcNow.AddSeconds(30);
        while (!serving.WaitOne(50))
        {
            if (!server.IsAlive || DateTime.UtcNow > bound)
            {
                server.Join();
                VantryServer.Destroy();
                return Failed("Start", startResult);
            }
        }

        long shared = VantryServer.Share(name, folder, RootShare + name);
        if (shared != 0)
        {
            VantryServer.Stop();
            server.Join();
            VantryServer.Destroy();
            return Failed("Share", shared);
        }
        Print("ready " + RootShare + name + " = " + folder);

        string line;
        while ((line = Console.ReadLine()) != null && line.Trim() != "quit") { }

        int stopped = VantryServer.Stop();
        server.Join();
        int destroyed = VantryServer.Destroy();
        Print("stopped Start " + startResult + " Stop " + stopped + " Destroy " + destroyed);
        return startResult == 0 && stopped == 0 && destroyed == 0 ? 0 : 1;
    }

    static int Failed(string what, long code)
    {
        Print(what + " failed: " + code + " (" + VantryServer.ResultText(code) + ")");
        return 1;
    }

    // Lines come from the library's threads and the main one.
    static readonly object printLock = new object();
    static void Print(string line)
    {
        lock (printLock)
        {
            Console.WriteLine(line);
            Console.Out.Flush();
        }
    }
}
