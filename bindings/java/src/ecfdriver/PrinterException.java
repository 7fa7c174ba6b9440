package ecfdriver;

/** A call that did not succeed: the result code and what it means. */
public class PrinterException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    public final String export;
    public final int code;
    public final String meaning;

    public PrinterException(String export, int code, String meaning) {
        super(export + ": result " + code + " (" + meaning + ")");
        this.export = export;
        this.code = code;
        this.meaning = meaning;
    }
}
