// A whole sale through the checked layer: java -cp ... Venda fiskal32|ecfif32 PORT
import ecfdriver.Ecfif32;
import ecfdriver.Fiskal32;
import ecfdriver.PrinterException;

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
            p.VendaItem("7891234567890", "ARROZ 5KG", "1", "1990", "01", "UN", "0");
            p.VendaItem("7891234567891", "P\u00c3O DE A\u00c7\u00daCAR", "2", "899", "02", "UN", "0");
            refused(() -> p.VendaItem("7891234567892", "CAFE", "1", "123456789012", "01", "UN", "0"));
            p.DescontoItem("D", "DESCONTO", "100");
            p.Pagamento("DINHEIRO", "5000");
            p.FinalizaVenda("0", "CAIXA01");
            System.out.println("register 01: [" + p.LeRegistradores("01") + "]");
            System.out.println("register 03: [" + p.LeRegistradores("03") + "]");
        }
    }

    static void ecfif32(String port) {
        try (Ecfif32 p = new Ecfif32(port)) {
            System.out.println("version: " + p.VersaoBiblioteca());
            p.ImprimeCabecalho();
            p.VendaItem("7891234567890", "ARROZ 5KG", "1", "1990", "01", "UN", "0");
            p.VendaItem("7891234567891", "P\u00c3O DE A\u00c7\u00daCAR", "2", "899", "02", "UN", "0");
            refused(() -> p.Pagamento("01", "DINHEIRO", "123456789012", "0"));
            p.DescontoItem("D", "DESCONTO", "100");
            p.Pagamento("01", "DINHEIRO", "5000", "0");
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
