package ecfdriver;

/** The API description (api/*.json): the exports that the checked layer checks, the printer's status bytes. */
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

    /**
     * One status byte of the printer. carriedOut: the command was done and the
     * byte is information (sending it again would do it twice); false: not
     * done. condition: the printer's state that the byte reports ("paper-out",
     * ...), or null.
     */
    public static final class Status {
        public final int value;
        public final String name;
        public final boolean carriedOut;
        public final String condition, meaning;

        Status(int value, String name, boolean carriedOut, String condition, String meaning) {
            this.value = value;
            this.name = name;
            this.carriedOut = carriedOut;
            this.condition = condition;
            this.meaning = meaning;
        }

        static Status find(Status[] table, int value) {
            for (Status s : table)
                if (s.value == value) return s;
            return null;
        }

        /** "the printer's status byte 80 (SEM_PAPEL; condition paper-out): out of paper: ..." */
        public String describe() {
            String what = condition == null ? name : name + "; condition " + condition;
            return "the printer's status byte " + value + " (" + what + "): " + meaning;
        }

        @Override
        public String toString() {
            return describe();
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
