// The C# checked layer's rules against the emulator: amounts and quantities,
// one open instance per library, conditions that are not refusals, the hint on
// '?', patterns anchored at the very end, and errors that say why.
//   mono Rules.exe ECFEMU WORKDIR
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Text.RegularExpressions;
using EcfDriver;

sealed class Emulator : IDisposable
{
    readonly Process proc;
    readonly string json;
    public readonly string Port;

    public Emulator(string exe, string model, string json, params string[] args)
    {
        this.json = json;
        var psi = new ProcessStartInfo(exe, "--model " + model + " --quiet --json " + json +
                                                " --stdin-exit " + string.Join(" ", args));
        psi.UseShellExecute = false;
        psi.RedirectStandardInput = true;
        psi.RedirectStandardOutput = true;
        proc = Process.Start(psi);
        Port = proc.StandardOutput.ReadLine();
        if (Port == null || !Port.StartsWith("/dev/")) throw new Exception("ecfemu did not start");
    }

    // The frames decoded so far: (export, fields as JSON text).
    public List<KeyValuePair<string, string>> Frames()
    {
        System.Threading.Thread.Sleep(50);
        var r = new List<KeyValuePair<string, string>>();
        foreach (string line in File.ReadAllLines(json))
        {
            if (!line.Contains("\"event\":\"frame\"")) continue;
            string name = Regex.Match(line, "\"name\":\"([^\"]*)\"").Groups[1].Value;
            r.Add(new KeyValuePair<string, string>(name, Regex.Match(line, "\"fields\":\\{[^}]*\\}").Value));
        }
        return r;
    }

    public static string Field(string fields, string name)
    {
        return Regex.Match(fields, "\"" + name + "\":\"([^\"]*)\"").Groups[1].Value;
    }

    public void Dispose()
    {
        proc.StandardInput.Close();
        if (!proc.WaitForExit(5000)) proc.Kill();
    }
}

static class Rules
{
    static int failures;
    static string emu, work;
    static int serial;

    static void Expect(bool ok, string what)
    {
        if (ok) return;
        Console.WriteLine("FAIL: " + what);
        failures++;
    }

    static Emulator Start(string model, params string[] args)
    {
        return new Emulator(emu, model, Path.Combine(work, model + "-" + (++serial) + ".jsonl"), args);
    }

    static PrinterBase Make(string model, string port, bool check = true)
    {
        if (model == "fiskal32") return new Fiskal32Printer(port, check: check);
        return new Ecfif32Printer(port, check: check);
    }

    // VendaItem with one argument changed, or CarregaTabAliq's percentage.
    static int Call(PrinterBase p, string arg, Number v)
    {
        Number qtd = arg == "qtd" ? v : "1,0", preco = arg == "preco" ? v : "8,90";
        var f = p as Fiskal32Printer;
        var e = p as Ecfif32Printer;
        if (arg == "aliq") return f != null ? f.CarregaTabAliq("01", v) : e.CarregaTabAliq("01", v);
        return f != null ? f.VendaItem("7891000100103", "CAFE", qtd, preco, "01", "UN", "0")
                         : e.VendaItem("7891000100103", "CAFE", qtd, preco, "01", "UN", "0");
    }

    static readonly object[][] accepted = {
        new object[] { "preco", (Number)8.9m, "890" },
        new object[] { "preco", (Number)10m, "1000" },
        new object[] { "preco", (Number)8.900m, "890" },
        new object[] { "preco", (Number)10, "1000" },
        new object[] { "preco", (Number)"8,90", "890" },
        new object[] { "preco", (Number)"8,9", "890" },
        new object[] { "preco", (Number)"1234567,89", "123456789" },
        new object[] { "qtd", (Number)"1,000", "1" },
        new object[] { "qtd", (Number)0.5m, "0,5" },
        new object[] { "qtd", (Number)1.250m, "1,25" },
        new object[] { "qtd", (Number)3, "3" },
        new object[] { "aliq", (Number)18m, "1800" },
        new object[] { "aliq", (Number)"7,5", "750" },
    };

    static readonly object[][] refused = {
        new object[] { "preco", (Number)"10", "no decimal comma" },
        new object[] { "qtd", (Number)"1", "no decimal comma" },
        new object[] { "preco", (Number)"8.9", "a point is ambiguous" },
        new object[] { "qtd", (Number)"1.000", "a point is ambiguous" },
        new object[] { "preco", (Number)"8,90\n", "not a number" }, // $ would match before the \n
        new object[] { "preco", (Number)"1990\n", "not a number" },
        new object[] { "preco", (Number)" 8,90", "not a number" },
        new object[] { "preco", (Number)"-8,90", "not a number" },
        new object[] { "preco", (Number)(-1m), "0 or more" },
        new object[] { "preco", (Number)8.999m, "more than 2 decimal places" },
        new object[] { "qtd", (Number)0.0005m, "more than 3 decimal places" },
        new object[] { "preco", (Number)12345678.90m, "do not fit" },
        new object[] { "aliq", (Number)180m, "do not fit" },
    };

    static void Amounts(string model)
    {
        using (var em = Start(model, "--lenient"))
        {
            using (var p = Make(model, em.Port))
                foreach (object[] c in accepted) Call(p, (string)c[0], (Number)c[1]);
            var frames = em.Frames();
            Expect(frames.Count == accepted.Length, model + ": " + frames.Count + " frames");
            for (int i = 0; i < Math.Min(frames.Count, accepted.Length); i++)
            {
                string arg = (string)accepted[i][0];
                string got = Emulator.Field(frames[i].Value, arg == "aliq" ? "valor" : arg);
                Expect(got == (string)accepted[i][2], model + ": " + arg + " " + accepted[i][1] + " went as \"" +
                                                          got + "\", not \"" + accepted[i][2] + "\"");
            }
        }
        // Refused before the library is called (a closed port would answer).
        var q = Make(model, null);
        foreach (object[] c in refused)
        {
            try
            {
                Call(q, (string)c[0], (Number)c[1]);
                Expect(false, model + ": " + c[0] + " \"" + c[1] + "\" was not refused");
            }
            catch (ArgumentException x)
            {
                Expect(x.Message.Contains((string)c[2]), model + ": " + x.Message);
            }
        }
        // A null string is no zero.
        try
        {
            Call(q, "preco", (string)null);
            Expect(false, model + ": a null price was not refused");
        }
        catch (ArgumentNullException)
        {
        }
        // A line count with a final newline is refused too.
        if (model == "ecfif32")
            try
            {
                ((Ecfif32Printer)q).AvancoLinha("5\n");
                Expect(false, "AvancoLinha \"5\\n\" was not refused");
            }
            catch (ArgumentException)
            {
            }
        // Raw field text when not strict.
        using (var em = Start(model, "--lenient"))
        {
            using (var p = Make(model, em.Port))
            {
                p.Strict = false;
                Call(p, "preco", "10");
            }
            Expect(Emulator.Field(em.Frames()[0].Value, "preco") == "10", model + ": raw text not sent as given");
        }
    }

    static void SecondInstance(string model)
    {
        using (var a = Start(model, "--lenient"))
        using (var b = Start(model, "--lenient"))
        {
            var pa = Make(model, a.Port);
            var pb = Make(model, null, false);
            try
            {
                pb.Open(b.Port);
                Expect(false, model + ": a second instance opened");
            }
            catch (PortInUseException x)
            {
                Expect(x.Message.Contains("one port per process") && x.Message.Contains(a.Port), x.Message);
            }
            try
            {
                // Unchecked, this would have opened a receipt on printer A.
                if (pb is Fiskal32Printer) ((Fiskal32Printer)pb).ImprimeCabecalho();
                else ((Ecfif32Printer)pb).ImprimeCabecalho();
                Expect(false, model + ": a call through the second instance was let through");
            }
            catch (PortInUseException)
            {
            }
            pa.Dispose();
            pb.Open(b.Port);
            if (pb is Fiskal32Printer) ((Fiskal32Printer)pb).ImprimeCabecalho();
            else ((Ecfif32Printer)pb).ImprimeCabecalho();
            pb.Dispose();
            Expect(a.Frames().Count == 0, model + ": printer A received a frame");
            Expect(b.Frames().Count == 1, model + ": printer B did not receive its frame");
        }
    }

    static void StatusBytes(string model)
    {
        foreach (var c in new[] { Tuple.Create(112, false, "status byte 112 (POUCO_PAPEL; condition paper-low): done; the paper is low"),
                                  Tuple.Create(109, false, "(MEMORIA_QUASE_CHEIA; condition memory-nearly-full): done; the fiscal memory"),
                                  Tuple.Create(80, true, "status byte 80 (SEM_PAPEL; condition paper-out): out of paper"),
                                  Tuple.Create(63, true, "is this printer the other model?") })
            using (var em = Start(model, "--lenient", "--fault", "01:status:" + c.Item1))
            using (var p = Make(model, em.Port))
            {
                try
                {
                    int r = Call(p, "preco", "8,90");
                    Expect(!c.Item2 && r == c.Item1 && p.LastWarning != null && p.LastWarning.Contains(c.Item3),
                           model + ": status " + c.Item1 + " gave " + r + " warning " + p.LastWarning);
                }
                catch (PrinterException x)
                {
                    Expect(c.Item2 && x.Code == c.Item1 && x.Message.Contains(c.Item3), model + ": " + x.Message);
                }
            }
    }

    static void OpenFailure(string model)
    {
        string plain = Path.Combine(work, "plain-file");
        File.WriteAllText(plain, "");
        foreach (var c in new[] { Tuple.Create(Path.Combine(work, "no-such-port"), "No such file or directory"),
                                  Tuple.Create(plain, "Inappropriate ioctl for device") })
            try
            {
                Make(model, c.Item1);
                Expect(false, model + ": " + c.Item1 + " opened");
            }
            catch (PrinterException x)
            {
                Expect(x.Message.Contains(c.Item2), model + ": " + x.Message);
            }
    }

    static void TraceStatus(string model)
    {
        string env = model.ToUpperInvariant() + "_TRACE";
        var p = Make(model, null);
        foreach (var c in new[] { Tuple.Create("", "off: " + env + " is not set"),
                                  Tuple.Create(Path.Combine(work, "trace.log"), "on: "),
                                  Tuple.Create(Path.Combine(work, "missing", "trace.log"), "does not exist"),
                                  Tuple.Create(work, "not a regular file") })
        {
            Environment.SetEnvironmentVariable(env, c.Item1);
            string s = p.TraceStatus();
            Expect(s.Contains(c.Item2), model + ": trace " + c.Item1 + ": " + s);
        }
        Environment.SetEnvironmentVariable(env, null);
    }

    static int Main(string[] args)
    {
        emu = args[0];
        work = args[1];
        Directory.CreateDirectory(work);
        foreach (string model in new[] { "fiskal32", "ecfif32" })
        {
            Amounts(model);
            SecondInstance(model);
            StatusBytes(model);
            OpenFailure(model);
            TraceStatus(model);
        }
        Console.WriteLine(failures == 0 ? "all rules held" : failures + " failures");
        return failures == 0 ? 0 : 1;
    }
}
