// Writes an LZH archive (header level 2) with jlha's library, which has encoders for
// methods its front end does not offer. Usage:
//   java -cp jlhafrontend.jar:. MkLzh OUT.lzh -lh1- FILE...   (compressed by jlha)
//   java -cp jlhafrontend.jar:. MkLzh OUT.lzh =-lz4- FILE...  (stored under that method)
import jp.gr.java_conf.dangan.util.lha.LhaHeader;
import jp.gr.java_conf.dangan.util.lha.LhaOutputStream;
import java.io.FileOutputStream;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.Date;

public class MkLzh {
    static int crc16(byte[] data) {
        int crc = 0;
        for (byte b : data) {
            crc ^= b & 0xff;
            for (int k = 0; k < 8; k++) crc = (crc & 1) != 0 ? (crc >>> 1) ^ 0xA001 : crc >>> 1;
        }
        return crc;
    }

    public static void main(String[] args) throws Exception {
        boolean stored = args[1].startsWith("=");
        String method = stored ? args[1].substring(1) : args[1];
        try (LhaOutputStream out = new LhaOutputStream(new FileOutputStream(args[0]))) {
            for (int i = 2; i < args.length; i++) {
                byte[] data = Files.readAllBytes(Paths.get(args[i]));
                LhaHeader h = new LhaHeader(Paths.get(args[i]).getFileName().toString(), new Date(981173106000L));
                h.setCompressMethod(method);
                h.setHeaderLevel(2);
                if (stored) {
                    h.setOriginalSize(data.length);
                    h.setCompressedSize(data.length);
                    h.setCRC(crc16(data));
                    out.putNextEntryAlreadyCompressed(h);
                } else {
                    out.putNextEntry(h);
                }
                out.write(data);
                out.closeEntry();
            }
        }
    }
}
