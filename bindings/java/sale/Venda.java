// A whole sale through the checked layer: java -cp ... Venda fiskal32|ecfif32 PORT
// Amounts and quantities are BigDecimal (or an integer) or strings with a
// decimal comma ("8,99").
import ecfdriver.Ecfif32;
import ecfdriver.Fiskal32;
import ecfdriver.PrinterException;
import java.math.BigDecimal;

public class Venda {
    public static void main(String[] args) {
        if (args.length != 2) {
            System.err.println("usage: Venda fiskal32|ecfif32 PORT");
            System.exit(2);
        }
        try {
            if (args[0].equals("fiskal32")) fiskal32(args[1]);
            else ecfif32(args[1]);
        } catch (PrinterException e) {
            System.err.println("printer: " + e.getMessage());
            System.exit(1);
        }
    }

    static void fiskal32(String port) {
        try (Fiskal32 p = new Fiskal32(port)) {
            System.out.println("version: " + p.VersaoBiblioteca());
            p.ImprimeCabecalho();
            p.VendaItem("7891234567890", "ARROZ 5KG", 1, new BigDecimal("19.90"), "01", "UN", "0");
            p.VendaItem("7891234567891", "P\u00c3O DE A\u00c7\u00daCAR", "2,000", "8,99", "02", "UN", "0");
            refused(() -> p.VendaItem("7891234567892", "CAFE", 1, new BigDecimal("1234567890.12"), "01", "UN", "0"));
            p.DescontoItem("D", "DESCONTO", BigDecimal.ONE);
            p.Pagamento("DINHEIRO", "50,00");
            p.FinalizaVenda("0", "CAIXA01");
            System.out.println("register 01: [" + p.LeRegistradores("01") + "]");
            System.out.println("register 03: [" + p.LeRegistradores("03") + "]");
        }
    }

    static void ecfif32(String port) {
        try (Ecfif32 p = new Ecfif32(port)) {
            System.out.println("version: " + p.VersaoBiblioteca());
            p.ImprimeCabecalho();
            p.VendaItem("7891234567890", "ARROZ 5KG", 1, new BigDecimal("19.90"), "01", "UN", "0");
            p.VendaItem("7891234567891", "P\u00c3O DE A\u00c7\u00daCAR", "2,000", "8,99", "02", "UN", "0");
            refused(() -> p.Pagamento("01", "DINHEIRO", new BigDecimal("1234567890.12"), "0"));
            p.DescontoItem("D", "DESCONTO", BigDecimal.ONE);
            p.Pagamento("01", "DINHEIRO", "50,00", "0");
            p.FechaCupom("CAIXA01");
            System.out.println("register 01: [" + p.LeRegistradores("01") + "]");
            System.out.println("register 03: [" + p.LeRegistradores("03") + "]");
        }
    }

    // A value too long for its field is refused before anything is sent.
    static void refused(Runnable call) {
        try {
            call.run();
        } catch (IllegalArgumentException e) {
            System.out.println("refused: " + e.getMessage());
            return;
        }
        throw new IllegalStateException("a value too long for its field was not refused");
    }
}
