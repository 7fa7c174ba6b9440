// The checked layer: every argument is checked against its field on the line
// before anything is sent, strings are encoded in one named code page, and a
// call that does not succeed can raise PrinterException.
using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;
using System.Text.RegularExpressions;

namespace EcfDriver
{
    public sealed class ApiParam
    {
        public readonly string Name, Type, Dir, Kind;
        public readonly int Width, Size;
        readonly string byTipo; // "04" + "16"...: width by the first character of tipo

        public ApiParam(string name, string type, string dir, string kind, int width, int size,
                        string byTipo = null)
        {
            Name = name; Type = type; Dir = dir; Kind = kind; Width = width; Size = size;
            this.byTipo = byTipo;
        }

        public int WidthFor(byte[] tipo)
        {
            if (byTipo != null && tipo != null && tipo.Length > 1)
                for (int i = 0; i + 1 < byTipo.Length; i += 2)
                    if (byTipo[i] == (char)tipo[0]) return byTipo[i + 1] - '0';
            return Width != 0 ? Width : Size;
        }
    }

    public sealed class ApiExport
    {
        public readonly string Name;
        public readonly int Ordinal;
        public readonly bool Command; // sends a frame: succeeds with the printer's success status
        public readonly ApiParam[] Params;

        public ApiExport(string name, int ordinal, bool command, ApiParam[] p)
        {
            Name = name; Ordinal = ordinal; Command = command; Params = p;
        }
    }

    /// <summary>One status byte of the printer, as api/*.json has it. CarriedOut: the
    /// command was done and the byte is information (sending it again would do it
    /// twice); false: not done. Condition: the printer's state that the byte reports
    /// ("paper-out", ...), or null.</summary>
    public sealed class StatusByte
    {
        public readonly int Value;
        public readonly string Name;
        public readonly bool CarriedOut;
        public readonly string Condition, Meaning;

        public StatusByte(int value, string name, bool carriedOut, string condition, string meaning)
        {
            Value = value; Name = name; CarriedOut = carriedOut; Condition = condition; Meaning = meaning;
        }

        /// <summary>"the printer's status byte 80 (SEM_PAPEL; condition paper-out): out of paper: ..."</summary>
        public string Describe()
        {
            string what = Condition == null ? Name : Name + "; condition " + Condition;
            return "the printer's status byte " + Value + " (" + what + "): " + Meaning;
        }

        public override string ToString() { return Describe(); }
    }

    /// <summary>An amount, quantity or percentage: a decimal (an int converts to
    /// one), or a string with a decimal comma ("8,90"). A string without one
    /// ("890": cents or units?) or with a point ("1.000": one or a thousand?) is
    /// refused unless Strict is off, which sends a string as raw field text. On
    /// the line amounts and percentages go in hundredths without a separator
    /// ("890"), quantities in units with a decimal comma for a fraction ("0,5").
    /// A double does not convert: it is not exact.</summary>
    public struct Number
    {
        public readonly decimal Value;
        public readonly string Text; // null for a decimal (or a null string)
        public readonly bool IsText;

        Number(decimal value, string text, bool isText)
        {
            Value = value; Text = text; IsText = isText;
        }

        public static implicit operator Number(decimal value) { return new Number(value, null, false); }
        public static implicit operator Number(string text) { return new Number(0m, text, true); }

        public override string ToString()
        {
            return IsText ? Text : Value.ToString(CultureInfo.InvariantCulture);
        }
    }

    /// <summary>The library already has a port open through another instance: it
    /// keeps one port per process, so this one would drive that printer.</summary>
    public class PortInUseException : InvalidOperationException
    {
        public PortInUseException(string message) : base(message) {}
    }

    public class PrinterException : Exception
    {
        public readonly string Export;
        public readonly int Code;
        public readonly string Meaning;

        public PrinterException(string export, int code, string meaning)
            : base(export + ": result " + code + " (" + meaning + ")")
        {
            Export = export; Code = code; Meaning = meaning;
        }
    }

    /// <summary>What Fiskal32Printer and Ecfif32Printer share.</summary>
    public abstract class PrinterBase : IDisposable
    {
        /// <summary>Windows code page 1252, what Windows POS applications' ANSI strings are in.</summary>
        public const int DefaultCodePage = 1252;
        // \A and \z: .NET's ^ and $ would let a final newline through.
        static readonly Regex commaNumber = new Regex(@"\A[0-9]+,[0-9]+\z");
        static readonly Regex digits = new Regex(@"\A[0-9]+\z");
        const string NumberRule =
            "give a decimal or a string with a decimal comma (\"8,90\"); Strict off sends a string as raw field text";

        // The instance that has each library's port open: one per process.
        static readonly Dictionary<string, PrinterBase> owners = new Dictionary<string, PrinterBase>();

        protected readonly Encoding encoding;
        public bool Strict, Check;
        public int LastResult;
        /// <summary>What the last command carried out with a condition flagged (paper or
        /// memory low) said; null otherwise.</summary>
        public string LastWarning;
        public string Port;
        readonly int success;
        readonly string library;
        bool open;

        protected PrinterBase(string library, int success, int codePage, bool strict, bool check)
        {
            this.library = library;
            this.success = success;
            encoding = Encoding.GetEncoding(codePage, EncoderFallback.ExceptionFallback,
                                            DecoderFallback.ReplacementFallback);
            Strict = strict;
            Check = check;
        }

        protected abstract int Inicia(byte[] port);
        protected abstract int Finaliza();
        protected abstract string Meaning(int code);
        /// <summary>The printer's status byte as the model's table has it; null for a
        /// byte not in it.</summary>
        public abstract StatusByte StatusOf(int code);

        // The status byte of a command carried out with a condition flagged (not
        // the plain success); null for any other answer.
        StatusByte CarriedOut(int code)
        {
            StatusByte s = StatusOf(code);
            return s != null && s.CarriedOut && code != success ? s : null;
        }

        /// <summary>Opens the port; throws PrinterException (with the system's reason)
        /// when it cannot be opened, PortInUseException when another instance has
        /// this library's port open.</summary>
        public void Open(string port)
        {
            OwnerCheck("IniciaImpressora");
            int r = Inicia(Encode("IniciaImpressora", "com", port));
            LastResult = r;
            if (r != 0)
            {
                string why = OpenFailure(port);
                throw new PrinterException("IniciaImpressora", r, MeaningOf(r) + (why != "" ? ": " + why : ""));
            }
            Port = port;
            Owned(true);
        }

        public void Dispose()
        {
            if (open) Finaliza();
            Owned(false);
        }

        public string MeaningOf(int code)
        {
            string m = Meaning(code);
            if (m != null) return m;
            StatusByte s = StatusOf(code);
            m = s != null ? s.Describe() : "the printer's status byte " + code;
            if (code == 63) m += ": is this printer the other model?";
            return m;
        }

        void OwnerCheck(string export)
        {
            PrinterBase owner;
            lock (owners)
                if (!owners.TryGetValue(library, out owner) || owner == this) return;
            throw new PortInUseException(export + ": " + library + " keeps one port per process and " +
                                         (owner.Port ?? "a port") + " is open through another " + owner.GetType().Name +
                                         " instance: close that one first");
        }

        void Owned(bool on)
        {
            lock (owners)
            {
                PrinterBase owner;
                if (on) owners[library] = this;
                else if (owners.TryGetValue(library, out owner) && owner == this) owners.Remove(library);
            }
            open = on;
        }

        [DllImport("libc", EntryPoint = "open", SetLastError = true)]
        static extern int PosixOpen(string path, int flags);
        [DllImport("libc", EntryPoint = "isatty", SetLastError = true)]
        static extern int PosixIsatty(int fd);
        [DllImport("libc", EntryPoint = "close")]
        static extern int PosixClose(int fd);
        [DllImport("libc", EntryPoint = "strerror")]
        static extern IntPtr PosixStrerror(int code);
        [DllImport("libc", EntryPoint = "access", SetLastError = true)]
        static extern int PosixAccess(string path, int mode);
        [DllImport("kernel32", EntryPoint = "CreateFileA", SetLastError = true, CharSet = CharSet.Ansi)]
        static extern IntPtr WinCreateFile(string name, uint access, uint share, IntPtr security,
                                           uint disposition, uint flags, IntPtr template);
        [DllImport("kernel32", EntryPoint = "CloseHandle")]
        static extern bool WinCloseHandle(IntPtr h);

        static bool Posix { get { return Environment.OSVersion.Platform == PlatformID.Unix; } }

        /// <summary>Why a port does not open, in the system's words (the same open and
        /// first check the library makes); empty when it opens now.</summary>
        public static string OpenFailure(string port)
        {
            if (port == null) return "";
            try
            {
                if (Posix)
                {
                    int fd = PosixOpen(port, 2 | 0x100 | 0x800); // O_RDWR | O_NOCTTY | O_NONBLOCK
                    int code = Marshal.GetLastWin32Error();
                    if (fd >= 0)
                    {
                        bool tty = PosixIsatty(fd) == 1;
                        code = Marshal.GetLastWin32Error();
                        PosixClose(fd);
                        if (tty) return "";
                    }
                    return Marshal.PtrToStringAnsi(PosixStrerror(code));
                }
                IntPtr h = WinCreateFile(port, 0xC0000000, 0, IntPtr.Zero, 3, 0, IntPtr.Zero);
                if (h != new IntPtr(-1))
                {
                    WinCloseHandle(h);
                    return "";
                }
                return new System.ComponentModel.Win32Exception(Marshal.GetLastWin32Error()).Message;
            }
            catch (Exception) // no C library to ask: the result code alone
            {
                return "";
            }
        }

        /// <summary>Whether the trace named in the environment (FISKAL32_TRACE or
        /// ECFIF32_TRACE) can be written: "off: ...", "on: ..." or "not written: ...".</summary>
        public string TraceStatus()
        {
            string env = library.ToUpperInvariant() + "_TRACE";
            string path = Environment.GetEnvironmentVariable(env);
            if (string.IsNullOrEmpty(path))
                return "off: " + env + " is not set" +
                       (Posix ? "" : " (the [Trace] section of " + library + ".ini beside the DLL may name a file)");
            string why = null;
            if (File.Exists(path) || Directory.Exists(path))
            {
                FileAttributes a = File.GetAttributes(path);
                if ((a & FileAttributes.ReparsePoint) != 0) why = "a symbolic link is not followed";
                else if ((a & FileAttributes.Directory) != 0) why = "not a regular file";
                else if (Posix ? PosixAccess(path, 2) != 0 : (a & FileAttributes.ReadOnly) != 0)
                    why = "no write permission";
            }
            else
            {
                string folder = Path.GetDirectoryName(Path.GetFullPath(path));
                if (!Directory.Exists(folder)) why = "the directory " + folder + " does not exist";
                else if (Posix && PosixAccess(folder, 3) != 0) why = "no permission to create a file in " + folder;
            }
            return why != null ? "not written: " + env + "=" + path + ": " + why : "on: " + env + "=" + path;
        }

        static ArgumentException Bad(ApiExport e, ApiParam p, int width, object value, string why)
        {
            string what = e.Name + ": argument " + p.Name;
            if (width != 0) what += " (field width " + width + ")";
            return new ArgumentException(what + ": " + why + ": \"" + value + "\"", p.Name);
        }

        byte[] Encode(string export, string name, string s)
        {
            if (s == null) throw new ArgumentNullException(name, export + ": argument " + name + " is null");
            try
            {
                byte[] b = encoding.GetBytes(s);
                byte[] z = new byte[b.Length + 1]; // NUL-terminated for the library
                Array.Copy(b, z, b.Length);
                return z;
            }
            catch (EncoderFallbackException)
            {
                throw new ArgumentException(export + ": argument " + name + ": \"" + s +
                                            "\" has a character outside code page " +
                                            encoding.CodePage, name);
            }
        }

        static ArgumentException BadNumber(ApiExport e, ApiParam p, object value, string why)
        {
            return Bad(e, p, p.Width, value, why + ": " + NumberRule);
        }

        /// <summary>An amount, quantity or percentage as field text.</summary>
        string NumberText(ApiExport e, ApiParam p, Number n)
        {
            decimal d = n.Value;
            if (n.IsText && n.Text == null)
                throw new ArgumentNullException(p.Name, e.Name + ": argument " + p.Name + " is null");
            if (n.IsText)
            {
                if (!Strict) return n.Text;
                if (!commaNumber.IsMatch(n.Text))
                {
                    if (n.Text.IndexOf('.') >= 0)
                        throw BadNumber(e, p, n, "a point is ambiguous (decimal point or thousands separator)");
                    if (digits.IsMatch(n.Text)) throw BadNumber(e, p, n, "no decimal comma: cents or units?");
                    throw BadNumber(e, p, n, "not a number");
                }
                if (!decimal.TryParse(n.Text.Replace(',', '.'), NumberStyles.AllowDecimalPoint,
                                      CultureInfo.InvariantCulture, out d))
                    throw BadNumber(e, p, n, "not a number");
            }
            if (d < 0) throw Bad(e, p, p.Width, n, "a number of 0 or more expected");
            int places = p.Kind == "quantity" ? 3 : 2;
            decimal scaled;
            try
            {
                scaled = d * (places == 3 ? 1000m : 100m);
            }
            catch (OverflowException)
            {
                throw Bad(e, p, p.Width, n, "too large");
            }
            if (scaled != decimal.Truncate(scaled))
                throw Bad(e, p, p.Width, n, "more than " + places + " decimal places (nothing is rounded)");
            if (p.Kind != "quantity") return decimal.Truncate(scaled).ToString(CultureInfo.InvariantCulture);
            if (d == decimal.Truncate(d)) return decimal.Truncate(d).ToString(CultureInfo.InvariantCulture);
            return d.ToString("0.###", CultureInfo.InvariantCulture).Replace('.', ',');
        }

        /// <summary>Encodes and checks the arguments; ints come back as null.</summary>
        protected byte[][] Prepare(ApiExport e, object[] values)
        {
            if (e.Name != "VersaoBiblioteca") OwnerCheck(e.Name);
            byte[][] a = new byte[values.Length][];
            int k = 0;
            foreach (ApiParam p in e.Params)
            {
                if (p.Dir != "in") continue;
                object v = values[k];
                if (p.Type == "int")
                {
                    int n = (int)v;
                    int top = p.Kind == "digit" ? 9 : p.Kind == "count" ? 99
                            : p.Kind == "number" ? (int)Math.Pow(10, p.Width) - 1 : int.MaxValue;
                    if (Strict && (n < 0 || n > top) && p.Kind != "unused")
                        throw Bad(e, p, p.Width, v, "0 to " + top + " expected");
                }
                else if (v is Number)
                {
                    a[k] = Encode(e.Name, p.Name, NumberText(e, p, (Number)v));
                }
                else
                {
                    a[k] = Encode(e.Name, p.Name, v is char ? v.ToString() : (string)v);
                    if (p.Type == "char" && a[k].Length != 2)
                        throw Bad(e, p, 1, v, "one character expected");
                }
                k++;
            }
            if (!Strict) return a;
            byte[] tipo = null;
            k = 0;
            foreach (ApiParam p in e.Params)
                if (p.Dir == "in" && p.Name == "tipo") tipo = a[k];
                else if (p.Dir == "in") k++;
            k = 0;
            foreach (ApiParam p in e.Params)
            {
                if (p.Dir != "in") continue;
                byte[] b = a[k];
                object v = values[k++];
                if (b == null) continue;
                int len = b.Length - 1, width = p.WidthFor(tipo);
                if (Array.IndexOf(b, (byte)0) < len) throw Bad(e, p, width, v, "a NUL byte would cut the text");
                if (p.Kind == "char")
                {
                    if (len != 1) throw Bad(e, p, 1, v, "one character expected, " + len + " given");
                    continue;
                }
                if (width != 0 && len > width) throw Bad(e, p, width, v, len + " characters do not fit");
                string ascii = Encoding.ASCII.GetString(b, 0, len);
                if (p.Kind == "count" && !digits.IsMatch(ascii))
                    throw Bad(e, p, width, v, "a line count of 0 to 99 expected");
                if (p.Kind == "code")
                    for (int i = 0; i < len; i++)
                        if (b[i] < 0x20 || b[i] > 0x7E)
                            throw Bad(e, p, width, v, "only printable ASCII characters belong in a code");
            }
            return a;
        }

        /// <summary>Records the result; true on success, else throws when Check is on.</summary>
        protected bool Done(ApiExport e, int r)
        {
            LastResult = r;
            if (e.Name == "IniciaImpressora" && r == 0) Owned(true);
            if (e.Name == "FinalizaImpressora") Owned(false);
            bool ok = r == (e.Command ? success : 0);
            bool output = Array.Exists(e.Params, p => p.Dir == "out");
            StatusByte warning = e.Command ? CarriedOut(r) : null;
            LastWarning = warning != null ? warning.Describe() : null;
            // A command carried out with a condition flagged is done: retrying it
            // would print it twice. A reading whose value did not come is not.
            bool done = ok || (warning != null && !output);
            if (!done && Check) throw new PrinterException(e.Name, r, MeaningOf(r));
            return ok;
        }

        /// <summary>An output buffer's text, up to its NUL.</summary>
        protected string Text(byte[] o)
        {
            int n = Array.IndexOf(o, (byte)0);
            return encoding.GetString(o, 0, n < 0 ? o.Length : n);
        }
    }

    public partial class Fiskal32Printer : PrinterBase
    {
        public Fiskal32Printer(string port = null, int codePage = DefaultCodePage, bool strict = true,
                               bool check = true)
            : base(Fiskal32.Library, Fiskal32.Success, codePage, strict, check)
        {
            if (port != null) Open(port);
        }

        protected override int Inicia(byte[] port) { return Fiskal32.IniciaImpressora(port); }
        protected override int Finaliza() { return Fiskal32.FinalizaImpressora(); }
        protected override string Meaning(int code) { return Fiskal32.Meaning(code); }
        public override StatusByte StatusOf(int code) { return Fiskal32.StatusOf(code); }
    }

    public partial class Ecfif32Printer : PrinterBase
    {
        public Ecfif32Printer(string port = null, int codePage = DefaultCodePage, bool strict = true,
                              bool check = true)
            : base(Ecfif32.Library, Ecfif32.Success, codePage, strict, check)
        {
            if (port != null) Open(port);
        }

        protected override int Inicia(byte[] port) { return Ecfif32.IniciaImpressora(port); }
        protected override int Finaliza() { return Ecfif32.FinalizaImpressora(); }
        protected override string Meaning(int code) { return Ecfif32.Meaning(code); }
        public override StatusByte StatusOf(int code) { return Ecfif32.StatusOf(code); }
    }
}
