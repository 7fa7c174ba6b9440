package ecfdriver;

/** One export of the API description: what the checked layer checks. */
public final class Api {
    private Api() {}

    public static final class Param {
        public final String name, type, dir, kind;
        public final int width, size;
        final String byTipo; // "04" "16"...: width by the first character of tipo

        Param(String name, String type, String dir, String kind, int width, int size) {
            this(name, type, dir, kind, width, size, null);
        }

        Param(String name, String type, String dir, String kind, int width, int size, String byTipo) {
            this.name = name;
            this.type = type;
            this.dir = dir;
            this.kind = kind;
            this.width = width;
            this.size = size;
            this.byTipo = byTipo;
        }

        int widthFor(byte[] tipo) {
            if (byTipo != null && tipo != null && tipo.length > 1)
                for (int i = 0; i + 1 < byTipo.length(); i += 2)
                    if (byTipo.charAt(i) == (char) tipo[0]) return byTipo.charAt(i + 1) - '0';
            return width != 0 ? width : size;
        }
    }

    public static final class Export {
        public final String name;
        public final int ordinal;
        public final boolean command; // sends a frame: succeeds with the printer's success status
        public final Param[] params;

        Export(String name, int ordinal, boolean command, Param[] params) {
            this.name = name;
            this.ordinal = ordinal;
            this.command = command;
            this.params = params;
        }
    }
}
