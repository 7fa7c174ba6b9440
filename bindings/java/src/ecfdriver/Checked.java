package ecfdriver;

import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.Charset;
import java.nio.charset.CharsetEncoder;
import java.nio.charset.CodingErrorAction;
import java.util.regex.Pattern;

/**
 * What Fiskal32 and Ecfif32 share: every argument is checked against its field
 * on the line before anything is sent, strings are encoded in one named code
 * page (a character outside it is an error, never a '?'), and a call that does
 * not succeed throws PrinterException when check is on.
 */
public abstract class Checked implements AutoCloseable {
    /** Windows code page 1252: what Windows POS applications' ANSI strings are in. */
    public static final String DEFAULT_ENCODING = "windows-1252";
    private static final Pattern NUMBER = Pattern.compile("[0-9]+([,.][0-9]+)?");

    protected final Charset charset;
    public boolean strict, check;
    public int lastResult;
    private final int success;
    private boolean open;

    protected Checked(String encoding, boolean strict, boolean check, int success) {
        this.charset = Charset.forName(encoding);
        this.strict = strict;
        this.check = check;
        this.success = success;
    }

    protected abstract int inicia(byte[] port);

    protected abstract int finaliza();

    protected abstract String meaning(int code);

    public String meaningOf(int code) {
        String m = meaning(code);
        return m != null ? m : "the printer's status byte " + code;
    }

    /** Opens the port; PrinterException when it cannot be opened. */
    public void open(String port) {
        int r = inicia(encode("IniciaImpressora", "com", port));
        lastResult = r;
        if (r != 0) throw new PrinterException("IniciaImpressora", r, meaningOf(r));
        open = true;
    }

    @Override
    public void close() {
        if (open) finaliza();
        open = false;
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
            String ascii = new String(b, 0, len, java.nio.charset.StandardCharsets.ISO_8859_1);
            if ((p.kind.equals("amount") || p.kind.equals("quantity") || p.kind.equals("percentage"))
                    && !NUMBER.matcher(ascii).matches())
                throw bad(e, p, width, v, "not a number as the printer reads it (digits, at most one decimal comma)");
            if (p.kind.equals("count") && !ascii.matches("[0-9]+"))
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
        if (!ok && check) throw new PrinterException(e.name, r, meaningOf(r));
        return ok;
    }

    /** An output buffer's text, up to its NUL. */
    protected String text(byte[] o) {
        int n = 0;
        while (n < o.length && o[n] != 0) n++;
        return new String(o, 0, n, charset);
    }
}
