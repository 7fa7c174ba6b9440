// The Java checked layer's rules against the emulator: amounts and quantities,
// one open instance per library, conditions that are not refusals, the hint on
// '?', and errors that say why.
//   java -cp ... Rules ECFEMU WORKDIR
import ecfdriver.Checked;
import ecfdriver.Ecfif32;
import ecfdriver.Fiskal32;
import ecfdriver.PortInUseException;
import ecfdriver.PrinterException;
import java.io.BufferedReader;
import java.io.File;
import java.io.IOException;
import java.io.InputStreamReader;
import java.math.BigDecimal;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

public class Rules {
    static int failures;
    static String emu;
    static File work;
    static int serial;

    static void expect(boolean ok, String what) {
        if (ok) return;
        System.out.println("FAIL: " + what);
        failures++;
    }

    static final class Emulator implements AutoCloseable {
        final Process proc;
        final File json;
        final String port;

        Emulator(String model, String... args) throws IOException {
            json = new File(work, model + "-" + (++serial) + ".jsonl");
            List<String> cmd = new ArrayList<>(List.of(emu, "--model", model, "--quiet", "--json",
                                                       json.getPath(), "--stdin-exit"));
            cmd.addAll(List.of(args));
            proc = new ProcessBuilder(cmd).redirectError(ProcessBuilder.Redirect.INHERIT).start();
            port = new BufferedReader(new InputStreamReader(proc.getInputStream(), StandardCharsets.UTF_8))
                           .readLine();
            if (port == null || !port.startsWith("/dev/")) throw new IOException("ecfemu did not start");
        }

        /** The fields of each frame decoded so far, as JSON text. */
        List<String> frames() throws IOException, InterruptedException {
            Thread.sleep(50);
            List<String> r = new ArrayList<>();
            for (String line : Files.readAllLines(json.toPath(), StandardCharsets.UTF_8)) {
                if (!line.contains("\"event\":\"frame\"")) continue;
                Matcher m = Pattern.compile("\"fields\":\\{[^}]*\\}").matcher(line);
                r.add(m.find() ? m.group() : "");
            }
            return r;
        }

        @Override
        public void close() throws IOException {
            proc.getOutputStream().close();
            try {
                if (!proc.waitFor(5, TimeUnit.SECONDS)) proc.destroyForcibly();
            } catch (InterruptedException x) {
                proc.destroyForcibly();
                Thread.currentThread().interrupt();
            }
        }
    }

    static String field(String fields, String name) {
        Matcher m = Pattern.compile("\"" + name + "\":\"([^\"]*)\"").matcher(fields);
        return m.find() ? m.group(1) : null;
    }

    static Checked make(String model, String port, boolean check) {
        if (model.equals("fiskal32")) return new Fiskal32(port, null, Checked.DEFAULT_ENCODING, true, check);
        return new Ecfif32(port, null, Checked.DEFAULT_ENCODING, true, check);
    }

    // VendaItem with one argument changed, or CarregaTabAliq's percentage.
    static int call(Checked p, String arg, Object v) {
        Object qtd = arg.equals("qtd") ? v : "1,0", preco = arg.equals("preco") ? v : "8,90";
        if (p instanceof Fiskal32) {
            Fiskal32 f = (Fiskal32) p;
            return arg.equals("aliq") ? f.CarregaTabAliq("01", v)
                                      : f.VendaItem("7891000100103", "CAFE", qtd, preco, "01", "UN", "0");
        }
        Ecfif32 e = (Ecfif32) p;
        return arg.equals("aliq") ? e.CarregaTabAliq("01", v)
                                  : e.VendaItem("7891000100103", "CAFE", qtd, preco, "01", "UN", "0");
    }

    static int cabecalho(Checked p) {
        return p instanceof Fiskal32 ? ((Fiskal32) p).ImprimeCabecalho() : ((Ecfif32) p).ImprimeCabecalho();
    }

    static final Object[][] ACCEPTED = {
        {"preco", new BigDecimal("8.9"), "890"},
        {"preco", new BigDecimal("10"), "1000"},
        {"preco", new BigDecimal("8.900"), "890"},
        {"preco", 10, "1000"},
        {"preco", 10L, "1000"},
        {"preco", "8,90", "890"},
        {"preco", "8,9", "890"},
        {"preco", "1234567,89", "123456789"},
        {"qtd", "1,000", "1"},
        {"qtd", new BigDecimal("0.5"), "0,5"},
        {"qtd", new BigDecimal("1.250"), "1,25"},
        {"qtd", new BigDecimal("1E+1"), "10"},
        {"qtd", 3, "3"},
        {"aliq", new BigDecimal("18"), "1800"},
        {"aliq", "7,5", "750"},
    };

    static final Object[][] REFUSED = {
        {"preco", "10", "no decimal comma"},
        {"qtd", "1", "no decimal comma"},
        {"preco", "8.9", "a point is ambiguous"},
        {"qtd", "1.000", "a point is ambiguous"},
        {"preco", "8,90\n", "not a number"},
        {"preco", "1990\n", "not a number"},
        {"preco", " 8,90", "not a number"},
        {"preco", "-8,90", "not a number"},
        {"preco", new BigDecimal("-1"), "0 or more"},
        {"preco", new BigDecimal("1E+999999999"), "too large"},
        {"preco", new BigDecimal("8.999"), "more than 2 decimal places"},
        {"qtd", new BigDecimal("0.0005"), "more than 3 decimal places"},
        {"preco", new BigDecimal("12345678.90"), "do not fit"},
        {"aliq", new BigDecimal("180"), "do not fit"},
        {"preco", 8.9, "is not exact"},
        {"preco", Boolean.TRUE, "is no number"},
    };

    static void amounts(String model) throws Exception {
        try (Emulator em = new Emulator(model, "--lenient")) {
            try (Checked p = make(model, em.port, true)) {
                for (Object[] c : ACCEPTED) call(p, (String) c[0], c[1]);
            }
            List<String> frames = em.frames();
            expect(frames.size() == ACCEPTED.length, model + ": " + frames.size() + " frames");
            for (int i = 0; i < Math.min(frames.size(), ACCEPTED.length); i++) {
                String arg = (String) ACCEPTED[i][0];
                String got = field(frames.get(i), arg.equals("aliq") ? "valor" : arg);
                expect(ACCEPTED[i][2].equals(got),
                       model + ": " + arg + " " + ACCEPTED[i][1] + " went as \"" + got + "\"");
            }
        }
        // Refused before the library is called (a closed port would answer).
        Checked q = make(model, null, true);
        for (Object[] c : REFUSED) {
            try {
                call(q, (String) c[0], c[1]);
                expect(false, model + ": " + c[0] + " \"" + c[1] + "\" was not refused");
            } catch (IllegalArgumentException x) {
                expect(x.getMessage().contains((String) c[2]), model + ": " + x.getMessage());
            }
        }
        try (Emulator em = new Emulator(model, "--lenient")) {
            try (Checked p = make(model, em.port, true)) {
                p.strict = false;
                call(p, "preco", "10");
            }
            expect("10".equals(field(em.frames().get(0), "preco")), model + ": raw text not sent as given");
        }
    }

    static void secondInstance(String model) throws Exception {
        try (Emulator a = new Emulator(model, "--lenient"); Emulator b = new Emulator(model, "--lenient")) {
            Checked pa = make(model, a.port, true);
            Checked pb = make(model, null, false);
            try {
                pb.open(b.port);
                expect(false, model + ": a second instance opened");
            } catch (PortInUseException x) {
                expect(x.getMessage().contains("one port per process") && x.getMessage().contains(a.port),
                       x.getMessage());
            }
            try {
                cabecalho(pb); // unchecked, this would have opened a receipt on printer A
                expect(false, model + ": a call through the second instance was let through");
            } catch (PortInUseException x) {
                // refused
            }
            pa.close();
            pb.open(b.port);
            cabecalho(pb);
            pb.close();
            expect(a.frames().isEmpty(), model + ": printer A received a frame");
            expect(b.frames().size() == 1, model + ": printer B did not receive its frame");
        }
    }

    static void statusBytes(String model) throws Exception {
        Object[][] cases = {{112, false, "status byte 112 (POUCO_PAPEL; condition paper-low): done; the paper is low"},
                            {109, false, "(MEMORIA_QUASE_CHEIA; condition memory-nearly-full): done; the fiscal memory"},
                            {80, true, "status byte 80 (SEM_PAPEL; condition paper-out): out of paper"},
                            {63, true, "is this printer the other model?"}};
        for (Object[] c : cases) {
            int status = (Integer) c[0];
            boolean raised = (Boolean) c[1];
            String words = (String) c[2];
            try (Emulator em = new Emulator(model, "--lenient", "--fault", "01:status:" + status);
                 Checked p = make(model, em.port, true)) {
                try {
                    int r = call(p, "preco", "8,90");
                    expect(!raised && r == status && p.lastWarning != null && p.lastWarning.contains(words),
                           model + ": status " + status + " gave " + r + " warning " + p.lastWarning);
                } catch (PrinterException x) {
                    expect(raised && x.code == status && x.getMessage().contains(words),
                           model + ": " + x.getMessage());
                }
            }
        }
    }

    static void openFailure(String model) throws Exception {
        File plain = new File(work, "plain-file");
        Files.write(plain.toPath(), new byte[0]);
        String[][] cases = {{new File(work, "no-such-port").getPath(), "No such file or directory"},
                            {plain.getPath(), "Inappropriate ioctl for device"}};
        for (String[] c : cases) {
            try {
                make(model, c[0], true);
                expect(false, model + ": " + c[0] + " opened");
            } catch (PrinterException x) {
                expect(x.getMessage().contains(c[1]), model + ": " + x.getMessage());
            }
        }
    }

    public static void main(String[] args) throws Exception {
        emu = args[0];
        work = new File(args[1]);
        work.mkdirs();
        for (String model : new String[] {"fiskal32", "ecfif32"}) {
            amounts(model);
            secondInstance(model);
            statusBytes(model);
            openFailure(model);
            // The environment is fixed for a JVM: the runner sets a trace path
            // in a missing directory for fiskal32 and none for ecfif32.
            String status = make(model, null, true).traceStatus();
            expect(status.startsWith(model.equals("fiskal32") ? "not written: " : "off: "), status);
        }
        System.out.println(failures == 0 ? "all rules held" : failures + " failures");
        System.exit(failures == 0 ? 0 : 1);
    }
}
