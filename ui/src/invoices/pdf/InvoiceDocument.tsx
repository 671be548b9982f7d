import { Document, Image, Page, StyleSheet, Text, View } from '@react-pdf/renderer';
import type { InvoiceRenderItem } from '@/api/contract.gen';
import { formatInvoiceAmount } from '@/money';

// One invoice on one A4 page, drawn from the core's render data. Every label
// is French and fixed: the invoice has no English form. Lengths are points.

export const INVOICE_FONT_FAMILY = 'Calibri';

const BAND = '#d0cece';
const line = { fontSize: 12, marginTop: 5, marginBottom: 5 } as const;

const styles = StyleSheet.create({
  page: { padding: 71, fontFamily: INVOICE_FONT_FAMILY, fontSize: 12, color: '#000000', lineHeight: 1.4 },
  header: { flexDirection: 'row', alignItems: 'stretch', marginBottom: 10 },
  headerRight: { flex: 9, flexDirection: 'column', justifyContent: 'space-between' },
  logo: { width: 150, height: 110, objectFit: 'contain' },
  title: { fontSize: 16, fontWeight: 700, textAlign: 'right' },
  date: { fontSize: 16, fontWeight: 700, textAlign: 'right', marginBottom: 10 },
  paid: { fontSize: 16, fontWeight: 700, textAlign: 'right', marginBottom: 2 },
  info: { flexDirection: 'row', marginBottom: 10 },
  name: { fontSize: 12, marginBottom: 4 },
  line,
  spaced: { fontSize: 12, marginTop: 20, marginBottom: 5 },
  patient: { fontSize: 12, textAlign: 'right' },
  motif: { backgroundColor: BAND, paddingTop: 4, paddingBottom: 4 },
  motifText: { fontSize: 12, fontWeight: 700, marginLeft: 6 },
  tableHeader: { flexDirection: 'row', borderTopWidth: 0.5, borderTopColor: '#000000', paddingTop: 4, paddingBottom: 4 },
  detail: { flexDirection: 'row', paddingTop: 4, paddingBottom: 4 },
  separator: { backgroundColor: BAND, paddingTop: 12, paddingBottom: 12 },
  total: { flexDirection: 'row', paddingTop: 2, paddingBottom: 2 },
  bold: { fontWeight: 700 },
  ttcLabel: { fontWeight: 700, textAlign: 'right' },
  ttcAmount: { fontWeight: 700, marginLeft: 20 },
  footer: { marginTop: 16 },
  vat: { fontSize: 10, textAlign: 'right' },
  signatureBox: { marginTop: 12, flexDirection: 'row', justifyContent: 'flex-end' },
  signature: { width: 259, height: 110, objectFit: 'contain' },
});

const weight = (flex: number) => ({ flex });

// The postcode and the city, each kept only when it is not blank.
export function postcodeCityLine(postcode: string, city: string): string {
  return [postcode, city].filter((part) => part.trim() !== '').join(' ');
}

export function patientName(item: Pick<InvoiceRenderItem, 'patient_firstname' | 'patient_lastname'>): string {
  return [item.patient_firstname, item.patient_lastname].filter((part) => part !== '').join(' ');
}

function Line({ value, style = styles.line }: { value: string; style?: (typeof styles)[keyof typeof styles] }) {
  return value ? <Text style={style}>{value}</Text> : null;
}

export function InvoiceDocument({ item }: { item: InvoiceRenderItem }) {
  const amount = formatInvoiceAmount(item.price_ht, item.currency);
  const place = postcodeCityLine(item.postcode, item.city);
  return (
    <Document>
      <Page size="A4" orientation="portrait" style={styles.page}>
        <View style={styles.header}>
          <View style={weight(7)}>
            {item.logo_base64 ? <Image style={styles.logo} src={`data:image/png;base64,${item.logo_base64}`} /> : null}
          </View>
          <View style={styles.headerRight}>
            <Text style={styles.title}>
              {item.type_document} N° {item.invoice_number}
            </Text>
            <View>
              <Text style={styles.date}>Date : {item.invoiced_date}</Text>
              {item.paid_invoice_label ? <Text style={styles.paid}>{item.paid_invoice_label}</Text> : null}
            </View>
          </View>
        </View>

        <View style={styles.info}>
          <View style={weight(7)}>
            <Line value={item.displayed_name} style={styles.name} />
            <Line value={item.phone} />
            <Line value={item.professional_title} />
            <Line value={item.cabinet_name} />
            <Line value={item.address_line1} />
            <Line value={item.address_line2} />
            <Line value={place} />
            <Line value={item.email_pro} style={styles.spaced} />
            {item.siret ? <Text style={styles.spaced}>N° SIRET : {item.siret}</Text> : null}
            <Text style={styles.line}>Identifiant RPPS : {item.rpps}</Text>
          </View>
          <View style={weight(4)} />
          <View style={weight(5)}>
            <Text style={styles.patient}>{patientName(item)}</Text>
            <Line value={item.patient_email} style={styles.patient} />
          </View>
        </View>

        <View style={styles.motif}>
          <Text style={styles.motifText}>{item.motif}</Text>
        </View>

        <View style={styles.tableHeader}>
          <Text style={weight(7)}> </Text>
          <Text style={[weight(4), styles.bold]}>Date</Text>
          <Text style={[weight(5), styles.bold]}>Montant HT</Text>
        </View>
        <View style={styles.detail}>
          <Text style={weight(7)}> </Text>
          <Text style={weight(4)}>{item.session_date}</Text>
          <Text style={weight(5)}>{amount}</Text>
        </View>
        <View style={styles.separator} />
        <View style={styles.total}>
          <Text style={weight(11)}> </Text>
          <Text style={weight(5)}>HT  {amount}</Text>
        </View>
        <View style={styles.total}>
          <Text style={weight(7)}> </Text>
          <Text style={[weight(4), styles.ttcLabel]}>TOTAL TTC</Text>
          <Text style={[weight(5), styles.ttcAmount]}>{amount}</Text>
        </View>

        <View style={styles.footer}>
          {item.vat_statement ? <Text style={styles.vat}>{item.vat_statement}</Text> : null}
          {item.signature_base64 ? (
            <View style={styles.signatureBox}>
              <Image style={styles.signature} src={`data:image/png;base64,${item.signature_base64}`} />
            </View>
          ) : null}
        </View>
      </Page>
    </Document>
  );
}
