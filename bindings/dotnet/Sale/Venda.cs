// A whole sale through the checked layer: mono Venda.exe fiskal32|ecfif32 PORT
// Amounts and quantities are decimals (19.90m) or strings with a decimal
// comma ("8,99").
using System;
using System.Runtime.InteropServices;
using EcfDriver;

static class Venda
{
    static int Main(string[] args)
    {
        if (args.Length != 2)
        {
            Console.Error.WriteLine("usage: Venda.exe fiskal32|ecfif32 PORT");
            return 2;
        }
        try
        {
            if (args[0] == "fiskal32")
                Fiskal32Sale(args[1]);
            else
                Ecfif32Sale(args[1]);
            return 0;
        }
        catch (PrinterException e)
        {
            Console.Error.WriteLine("printer: " + e.Message);
            return 1;
        }
    }

    static void Fiskal32Sale(string port)
    {
        var v = new System.Text.StringBuilder(Fiskal32.VersaoBiblioteca_versao_Size);
        Fiskal32.VersaoBiblioteca(v);
        Console.WriteLine("version: " + v);
        using (var p = new Fiskal32Printer(port))
        {
            p.ImprimeCabecalho();
            p.VendaItem("7891234567890", "ARROZ 5KG", 1m, 19.90m, "01", "UN", "0");
            p.VendaItem("7891234567891", "PÃO DE AÇÚCAR", "2,000", "8,99", "02", "UN", "0");
            Refused(() => p.VendaItem("7891234567892", "CAFE", 1m, 1234567890.12m, "01", "UN", "0"));
            p.DescontoItem("D", "DESCONTO", 1m);
            p.Pagamento("DINHEIRO", 50m);
            p.FinalizaVenda("0", "CAIXA01");
            Console.WriteLine("register 01: [" + p.LeRegistradores("01") + "]");
            Console.WriteLine("register 03: [" + p.LeRegistradores("03") + "]");
        }
    }

    static void Ecfif32Sale(string port)
    {
        // ecfif32 returns its caller's buffer: read the returned pointer.
        IntPtr buf = Marshal.AllocHGlobal(Ecfif32.VersaoBiblioteca_versao_Size);
        Console.WriteLine("version: " + Marshal.PtrToStringAnsi(Ecfif32.VersaoBiblioteca(buf)));
        Marshal.FreeHGlobal(buf);
        using (var p = new Ecfif32Printer(port))
        {
            Console.WriteLine("version (checked layer): " + p.VersaoBiblioteca());
            p.ImprimeCabecalho();
            p.VendaItem("7891234567890", "ARROZ 5KG", 1m, 19.90m, "01", "UN", "0");
            p.VendaItem("7891234567891", "PÃO DE AÇÚCAR", "2,000", "8,99", "02", "UN", "0");
            Refused(() => p.Pagamento("01", "DINHEIRO", 1234567890.12m, "0"));
            p.DescontoItem("D", "DESCONTO", 1m);
            p.Pagamento("01", "DINHEIRO", 50m, "0");
            p.FechaCupom("CAIXA01");
            Console.WriteLine("register 01: [" + p.LeRegistradores("01") + "]");
            Console.WriteLine("register 03: [" + p.LeRegistradores("03") + "]");
        }
    }

    // A value too long for its field is refused before anything is sent.
    static void Refused(Action call)
    {
        try
        {
            call();
        }
        catch (ArgumentException e)
        {
            Console.WriteLine("refused: " + e.Message.Split('\n')[0]);
            return;
        }
        throw new Exception("a value too long for its field was not refused");
    }
}
