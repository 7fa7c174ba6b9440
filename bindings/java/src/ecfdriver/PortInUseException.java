package ecfdriver;

/**
 * The library already has a port open through another instance: it keeps one
 * port per process, so this instance would drive that printer.
 */
public class PortInUseException extends IllegalStateException {
    private static final long serialVersionUID = 1L;

    public PortInUseException(String message) {
        super(message);
    }
}
