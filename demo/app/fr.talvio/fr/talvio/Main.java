package fr.talvio;

import java.awt.BorderLayout;
import java.awt.Font;
import java.awt.GraphicsEnvironment;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import javax.swing.BorderFactory;
import javax.swing.JFrame;
import javax.swing.JLabel;
import javax.swing.JScrollPane;
import javax.swing.JTextArea;
import javax.swing.SwingUtilities;
import javax.swing.WindowConstants;

/** The sample application the demo updater installs and starts. */
public final class Main {
    private Main() {}

    public static void main(String[] args) {
        Map<String, String> options = new LinkedHashMap<>();
        for (int i = 0; i + 1 < args.length; i += 2) {
            options.put(args[i], args[i + 1]);
        }
        String first = options.getOrDefault("--first-name", "");
        String last = options.getOrDefault("--last-name", "");
        String name = (first + " " + last).trim();
        String greeting = name.isEmpty() ? "Bonjour !" : "Bonjour " + name + " !";
        String school = options.getOrDefault("--school-name", "école n° " + options.getOrDefault("--school-id", "?"));

        List<String> shown = new ArrayList<>();
        for (int i = 0; i < args.length; i++) {
            boolean secret = i > 0 && args[i - 1].equals("--proxy-password");
            shown.add(secret ? "********" : args[i]);
        }
        String listing = String.join("\n", shown);

        System.out.println("Talvio sample application: " + greeting + " (" + school + ")");
        if (GraphicsEnvironment.isHeadless()) {
            System.out.println(listing);
            return;
        }
        SwingUtilities.invokeLater(() -> {
            JFrame frame = new JFrame("Talvio");
            frame.setDefaultCloseOperation(WindowConstants.EXIT_ON_CLOSE);
            JLabel title = new JLabel("<html>" + escape(greeting) + "<br>" + escape(school) + "</html>");
            title.setFont(title.getFont().deriveFont(Font.BOLD, 20f));
            title.setBorder(BorderFactory.createEmptyBorder(16, 16, 8, 16));
            JTextArea arguments = new JTextArea("Arguments reçus :\n" + listing);
            arguments.setEditable(false);
            frame.add(title, BorderLayout.NORTH);
            frame.add(new JScrollPane(arguments), BorderLayout.CENTER);
            frame.setSize(520, 420);
            frame.setLocationRelativeTo(null);
            frame.setVisible(true);
        });
    }

    private static String escape(String s) {
        return s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;");
    }
}
