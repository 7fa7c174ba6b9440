package ecfdriver;

import com.sun.jna.LastErrorException;
import com.sun.jna.Library;
import com.sun.jna.Native;
import com.sun.jna.Platform;
import com.sun.jna.Pointer;
import java.io.File;
import java.math.BigDecimal;
import java.math.BigInteger;
import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.Charset;
import java.nio.charset.CharsetEncoder;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.HashMap;
import java.util.Map;
import java.util.regex.Pattern;

/**
 * What Fiskal32 and Ecfif32 share: every argument is checked against its field
 * on the line before anything is sent, strings are encoded in one named code
 * page (a character outside it is an error, never a '?'), and a call that does
 * not succeed throws PrinterException when check is on.
 *
 * <p>Amounts, quantities and percentages are a BigDecimal (or an Integer, Long
 * or BigInteger), or a String with a decimal comma ("8,90"). A String without
 * one ("890": cents or units?) or with a point ("1.000": one or a thousand?)
 * is refused unless strict is off, which sends a String as raw field text; a
 * Double or Float is refused (not exact). On the line amounts and percentages
 * go in hundredths without a separator ("890"), quantities in units with a
 * decimal comma for a fraction ("0,5").
 */
public abstract class Checked implements AutoCloseable {
    /** Windows code page 1252: what Windows POS applications' ANSI strings are in. */
    public static final String DEFAULT_ENCODING = "windows-1252";
    // Whole-string patterns (Matcher.matches).
    private static final Pattern COMMA_NUMBER = Pattern.compile("[0-9]+,[0-9]+");
    private static final Pattern DIGITS = Pattern.compile("[0-9]+");
    private static final String NUMBER_RULE =
            "give a BigDecimal or a String with a decimal comma (\"8,90\"); strict off sends a String as raw field text";

    // The instance that has each library's port open: one per process.
    private static final Map<String, Checked> OWNERS = new HashMap<>();

    protected final Charset charset;
    public boolean strict, check;
    public int lastResult;
    /** What the last command carried out with a condition flagged (paper or memory low) said; null otherwise. */
    public String lastWarning;
    /** The port this instance opened. */
    public String port;
    private final String library;
    private final int success;
    private boolean open;

    protected Checked(String library, String encoding, boolean strict, boolean check, int success) {
        this.library = library;
        this.charset = Charset.forName(encoding);
        this.strict = strict;
        this.check = check;
        this.success = success;
    }

    protected abstract int inicia(byte[] port);

    protected abstract int finaliza();

    protected abstract String meaning(int code);

    /** The printer's status byte as the model's table has it; null for a byte not in it. */
    public abstract Api.Status status(int code);

    /**
     * The status byte of a command carried out with a condition flagged (not
     * the plain success); null for any other answer.
     */
    private Api.Status carriedOut(int code) {
        Api.Status s = status(code);
        return s != null && s.carriedOut && code != success ? s : null;
    }

    public String meaningOf(int code) {
        String m = meaning(code);
        if (m != null) return m;
        Api.Status s = status(code);
        m = s != null ? s.describe() : "the printer's status byte " + code;
        if (code == 63) m += ": is this printer the other model?";
        return m;
    }

    /**
     * Opens the port; PrinterException (with the system's reason) when it
     * cannot be opened, PortInUseException when another instance has this
     * library's port open.
     */
    public void open(String port) {
        ownerCheck("IniciaImpressora");
        int r = inicia(encode("IniciaImpressora", "com", port));
        lastResult = r;
        if (r != 0) {
            String why = openFailure(port);
            throw new PrinterException("IniciaImpressora", r, meaningOf(r) + (why.isEmpty() ? "" : ": " + why));
        }
        this.port = port;
        owned(true);
    }

    @Override
    public void close() {
        if (open) finaliza();
        owned(false);
    }

    private void ownerCheck(String export) {
        Checked owner;
        synchronized (OWNERS) {
            owner = OWNERS.get(library);
        }
        if (owner == null || owner == this) return;
        throw new PortInUseException(export + ": " + library + " keeps one port per process and "
                + owner.port + " is open through another " + owner.getClass().getSimpleName()
                + " instance: close that one first");
    }

    private void owned(boolean on) {
        synchronized (OWNERS) {
            if (on) OWNERS.put(library, this);
            else if (OWNERS.get(library) == this) OWNERS.remove(library);
        }
        open = on;
    }

    interface CLib extends Library {
        int open(String path, int flags) throws LastErrorException;
        int isatty(int fd) throws LastErrorException;
        int close(int fd);
        String strerror(int code);
    }

    interface Kernel32 extends Library {
        Pointer CreateFileA(String name, int access, int share, Pointer security, int disposition, int flags,
                            Pointer template) throws LastErrorException;
        boolean CloseHandle(Pointer h);
        int FormatMessageA(int flags, Pointer source, int code, int language, byte[] buffer, int size,
                           Pointer arguments);
    }

    /**
     * Why a port does not open, in the system's words (the same open and first
     * check the library makes); empty when it opens now.
     */
    public static String openFailure(String port) {
        if (port == null) return "";
        try {
            if (Platform.isWindows()) {
                Kernel32 k = Native.load("kernel32", Kernel32.class);
                try {
                    Pointer h = k.CreateFileA(port, 0xC0000000, 0, null, 3, 0, null);
                    if (h != null && Pointer.nativeValue(h) != -1) {
                        k.CloseHandle(h);
                        return "";
                    }
                    return "";
                } catch (LastErrorException x) {
                    byte[] b = new byte[512];
                    int n = k.FormatMessageA(0x1000 | 0x200, null, x.getErrorCode(), 0, b, b.length, null);
                    return n > 0 ? new String(b, 0, n).trim() : "system error " + x.getErrorCode();
                }
            }
            CLib c = Native.load("c", CLib.class);
            int fd;
            try {
                fd = c.open(port, 2 | (Platform.isLinux() ? 0x100 | 0x800 : 0)); // O_RDWR | O_NOCTTY | O_NONBLOCK
            } catch (LastErrorException x) {
                return c.strerror(x.getErrorCode());
            }
            try {
                c.isatty(fd);
                return "";
            } catch (LastErrorException x) {
                return c.strerror(x.getErrorCode());
            } finally {
                c.close(fd);
            }
        } catch (UnsatisfiedLinkError x) { // no C library to ask: the result code alone
            return "";
        }
    }

    /**
     * Whether the trace named in the environment (FISKAL32_TRACE or
     * ECFIF32_TRACE) can be written: "off: ...", "on: ..." or "not written: ...".
     */
    public String traceStatus() {
        String env = library.toUpperCase() + "_TRACE";
        String path = System.getenv(env);
        if (path == null || path.isEmpty())
            return "off: " + env + " is not set" + (Platform.isWindows()
                    ? " (the [Trace] section of " + library + ".ini beside the DLL may name a file)" : "");
        Path p = Paths.get(path);
        String why = null;
        if (Files.isSymbolicLink(p)) why = "a symbolic link is not followed";
        else if (Files.exists(p)) {
            if (!Files.isRegularFile(p)) why = "not a regular file";
            else if (!Files.isWritable(p)) why = "no write permission";
        } else {
            File folder = p.toAbsolutePath().getParent().toFile();
            if (!folder.isDirectory()) why = "the directory " + folder + " does not exist";
            else if (!Files.isWritable(folder.toPath())) why = "no permission to create a file in " + folder;
        }
        return why != null ? "not written: " + env + "=" + path + ": " + why : "on: " + env + "=" + path;
    }

    private static IllegalArgumentException badNumber(Api.Export e, Api.Param p, Object v, String why) {
        return bad(e, p, p.width, v, why + ": " + NUMBER_RULE);
    }

    /** An amount, quantity or percentage as field text. */
    private String numberText(Api.Export e, Api.Param p, Object v) {
        BigDecimal d;
        if (v instanceof String) {
            String t = (String) v;
            if (!strict) return t;
            if (!COMMA_NUMBER.matcher(t).matches()) {
                if (t.indexOf('.') >= 0)
                    throw badNumber(e, p, v, "a point is ambiguous (decimal point or thousands separator)");
                if (DIGITS.matcher(t).matches()) throw badNumber(e, p, v, "no decimal comma: cents or units?");
                throw badNumber(e, p, v, "not a number");
            }
            d = new BigDecimal(t.replace(',', '.'));
        } else if (v instanceof BigDecimal) {
            d = (BigDecimal) v;
        } else if (v instanceof BigInteger) {
            d = new BigDecimal((BigInteger) v);
        } else if (v instanceof Integer || v instanceof Long || v instanceof Short || v instanceof Byte) {
            d = BigDecimal.valueOf(((Number) v).longValue());
        } else if (v instanceof Double || v instanceof Float) {
            throw badNumber(e, p, v, "a " + v.getClass().getSimpleName() + " is not exact");
        } else {
            if (v == null) throw new IllegalArgumentException(e.name + ": argument " + p.name + " is null");
            throw badNumber(e, p, v, "a " + v.getClass().getSimpleName() + " is no number");
        }
        if (d.signum() < 0) throw bad(e, p, p.width, v, "a number of 0 or more expected");
        if (d.precision() - d.scale() > 31) // no field is that wide; spares building the digits
            throw bad(e, p, p.width, v, "too large");
        int places = p.kind.equals("quantity") ? 3 : 2;
        BigDecimal scaled = d.movePointRight(places);
        if (scaled.stripTrailingZeros().scale() > 0)
            throw bad(e, p, p.width, v, "more than " + places + " decimal places (nothing is rounded)");
        if (!p.kind.equals("quantity")) return scaled.toBigInteger().toString();
        BigDecimal q = d.stripTrailingZeros();
        if (q.scale() <= 0) return d.toBigInteger().toString();
        return q.toPlainString().replace('.', ',');
    }

    private static IllegalArgumentException bad(Api.Export e, Api.Param p, int width, Object v, String why) {
        String what = e.name + ": argument " + p.name;
        if (width != 0) what += " (field width " + width + ")";
        return new IllegalArgumentException(what + ": " + why + ": \"" + v + "\"");
    }

    private byte[] encode(String export, String name, String s) {
        if (s == null) throw new IllegalArgumentException(export + ": argument " + name + " is null");
        CharsetEncoder enc = charset.newEncoder()
                .onMalformedInput(CodingErrorAction.REPORT)
                .onUnmappableCharacter(CodingErrorAction.REPORT);
        try {
            ByteBuffer b = enc.encode(CharBuffer.wrap(s));
            byte[] z = new byte[b.remaining() + 1]; // NUL-terminated for the library
            b.get(z, 0, z.length - 1);
            return z;
        } catch (CharacterCodingException x) {
            throw new IllegalArgumentException(export + ": argument " + name + ": \"" + s
                    + "\" has a character outside code page " + charset.name());
        }
    }

    /** Encodes and checks the arguments; ints come back as null. */
    protected byte[][] prepare(Api.Export e, Object[] values) {
        if (!e.name.equals("VersaoBiblioteca")) ownerCheck(e.name);
        byte[][] a = new byte[values.length][];
        int k = 0;
        byte[] tipo = null;
        for (Api.Param p : e.params) {
            if (!p.dir.equals("in")) continue;
            Object v = values[k];
            if (p.type.equals("int")) {
                int n = (Integer) v;
                long top = p.kind.equals("digit") ? 9 : p.kind.equals("count") ? 99
                        : p.kind.equals("number") ? (long) Math.pow(10, p.width) - 1 : Integer.MAX_VALUE;
                if (strict && !p.kind.equals("unused") && (n < 0 || n > top))
                    throw bad(e, p, p.width, v, "0 to " + top + " expected");
            } else if (p.kind.equals("amount") || p.kind.equals("quantity") || p.kind.equals("percentage")) {
                a[k] = encode(e.name, p.name, numberText(e, p, v));
            } else {
                a[k] = encode(e.name, p.name, v instanceof Character ? v.toString() : (String) v);
                if (p.type.equals("char") && a[k].length != 2) throw bad(e, p, 1, v, "one character expected");
                if (p.name.equals("tipo")) tipo = a[k];
            }
            k++;
        }
        if (!strict) return a;
        k = 0;
        for (Api.Param p : e.params) {
            if (!p.dir.equals("in")) continue;
            byte[] b = a[k];
            Object v = values[k++];
            if (b == null) continue;
            int len = b.length - 1, width = p.widthFor(tipo);
            for (int i = 0; i < len; i++)
                if (b[i] == 0) throw bad(e, p, width, v, "a NUL byte would cut the text");
            if (p.kind.equals("char")) {
                if (len != 1) throw bad(e, p, 1, v, "one character expected, " + len + " given");
                continue;
            }
            if (width != 0 && len > width) throw bad(e, p, width, v, len + " characters do not fit");
            String ascii = new String(b, 0, len, StandardCharsets.ISO_8859_1);
            if (p.kind.equals("count") && !DIGITS.matcher(ascii).matches())
                throw bad(e, p, width, v, "a line count of 0 to 99 expected");
            if (p.kind.equals("code"))
                for (int i = 0; i < len; i++)
                    if (b[i] < 0x20 || b[i] > 0x7E)
                        throw bad(e, p, width, v, "only printable ASCII characters belong in a code");
        }
        return a;
    }

    /** Records the result; true on success, else throws when check is on. */
    protected boolean done(Api.Export e, int r) {
        lastResult = r;
        boolean ok = r == (e.command ? success : 0);
        boolean output = false;
        for (Api.Param p : e.params)
            if (p.dir.equals("out")) output = true;
        Api.Status warning = e.command ? carriedOut(r) : null;
        lastWarning = warning != null ? warning.describe() : null;
        // A command carried out with a condition flagged is done: retrying it
        // would print it twice. A reading whose value did not come is not.
        boolean isDone = ok || (warning != null && !output);
        if (!isDone && check) throw new PrinterException(e.name, r, meaningOf(r));
        return ok;
    }

    /** An output buffer's text, up to its NUL. */
    protected String text(byte[] o) {
        int n = 0;
        while (n < o.length && o[n] != 0) n++;
        return new String(o, 0, n, charset);
    }
}
