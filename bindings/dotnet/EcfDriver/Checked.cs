// The checked layer: every argument is checked against its field on the line
// before anything is sent, strings are encoded in one named code page, and a
// call that does not succeed can raise PrinterException.
using System;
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
        static readonly Regex number = new Regex("^[0-9]+([,.][0-9]+)?$");

        protected readonly Encoding encoding;
        public bool Strict, Check;
        public int LastResult;
        readonly int success;
        bool open;

        protected PrinterBase(int success, int codePage, bool strict, bool check)
        {
            this.success = success;
            encoding = Encoding.GetEncoding(codePage, EncoderFallback.ExceptionFallback,
                                            DecoderFallback.ReplacementFallback);
            Strict = strict;
            Check = check;
        }

        protected abstract int Inicia(byte[] port);
        protected abstract int Finaliza();
        protected abstract string Meaning(int code);

        /// <summary>Opens the port; throws PrinterException when it cannot be opened.</summary>
        public void Open(string port)
        {
            int r = Inicia(Encode("IniciaImpressora", "com", port));
            LastResult = r;
            if (r != 0) throw new PrinterException("IniciaImpressora", r, MeaningOf(r));
            open = true;
        }

        public void Dispose()
        {
            if (open) Finaliza();
            open = false;
        }

        public string MeaningOf(int code)
        {
            return Meaning(code) ?? "the printer's status byte " + code;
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

        /// <summary>Encodes and checks the arguments; ints come back as null.</summary>
        protected byte[][] Prepare(ApiExport e, object[] values)
        {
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
                if ((p.Kind == "amount" || p.Kind == "quantity" || p.Kind == "percentage") &&
                    !number.IsMatch(ascii))
                    throw Bad(e, p, width, v, "not a number as the printer reads it (digits, at most one decimal comma)");
                if (p.Kind == "count" && !Regex.IsMatch(ascii, "^[0-9]+$"))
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
            bool ok = r == (e.Command ? success : 0);
            if (!ok && Check) throw new PrinterException(e.Name, r, MeaningOf(r));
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
            : base(Fiskal32.Success, codePage, strict, check)
        {
            if (port != null) Open(port);
        }

        protected override int Inicia(byte[] port) { return Fiskal32.IniciaImpressora(port); }
        protected override int Finaliza() { return Fiskal32.FinalizaImpressora(); }
        protected override string Meaning(int code) { return Fiskal32.Meaning(code); }
    }

    public partial class Ecfif32Printer : PrinterBase
    {
        public Ecfif32Printer(string port = null, int codePage = DefaultCodePage, bool strict = true,
                              bool check = true)
            : base(Ecfif32.Success, codePage, strict, check)
        {
            if (port != null) Open(port);
        }

        protected override int Inicia(byte[] port) { return Ecfif32.IniciaImpressora(port); }
        protected override int Finaliza() { return Ecfif32.FinalizaImpressora(); }
        protected override string Meaning(int code) { return Ecfif32.Meaning(code); }
    }
}
