// milter_load.go -- drives a milter as an MTA would, over many sessions at once, and times each
// message: the milter protocol itself is spoken by go-milter's client, this file only keeps N
// sessions busy, checks every reply and counts.
//
// One message per milter connection, as an MTA opens one for each SMTP session: open, negotiate,
// connect, MAIL, RCPT, header fields, end of headers, body chunks, end of message, quit. The
// latency of a message runs from the dial to the milter's final reply.
//
// Output, one JSON object on standard output. With -hold the program first sends the warm-up
// messages, prints "warm" and waits for a line on standard input before the timed part, so the
// caller can read the milter's CPU times exactly around it.
package main

import (
	"bufio"
	"bytes"
	"encoding/json"
	"flag"
	"fmt"
	"net"
	"os"
	"sort"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	milter "github.com/emersion/go-milter"
)

// What Postfix 3.x offers a milter in negotiation: every step may be left out or left unanswered,
// and header values may keep their leading space. Each milter then asks for what it would ask
// Postfix for.
const postfixSteps = milter.OptNoConnect | milter.OptNoHelo | milter.OptNoMailFrom |
	milter.OptNoRcptTo | milter.OptNoBody | milter.OptNoHeaders | milter.OptNoEOH |
	milter.OptNoUnknown | milter.OptNoData | milter.OptSkip | milter.OptRcptRej |
	milter.OptNoHeaderReply | milter.OptNoConnReply | milter.OptNoHeloReply |
	milter.OptNoMailReply | milter.OptNoRcptReply | milter.OptNoDataReply |
	milter.OptNoUnknownReply | milter.OptNoEOHReply | milter.OptNoBodyReply |
	milter.OptHeaderLeadingSpace

const postfixActions = milter.OptAddHeader | milter.OptChangeBody | milter.OptAddRcpt |
	milter.OptRemoveRcpt | milter.OptChangeHeader | milter.OptQuarantine | milter.OptChangeFrom |
	milter.OptAddRcptWithArgs | milter.OptSetSymList

type field struct {
	name  string
	value string // after the colon, as received, folded lines joined by LF as Postfix keeps them
}

type message struct {
	fields []field
	body   []byte // CR LF line ends, as Postfix hands the body to a milter
}

// readMessage splits a CR LF message file into its header fields and body.
func readMessage(path string) (message, error) {
	data, err := os.ReadFile(path)
	if err != nil {
		return message{}, err
	}
	end := bytes.Index(data, []byte("\r\n\r\n"))
	if end < 0 {
		return message{}, fmt.Errorf("%s: no end of the header block", path)
	}
	var parsed message
	for _, line := range strings.Split(string(data[:end]), "\r\n") {
		if (strings.HasPrefix(line, " ") || strings.HasPrefix(line, "\t")) && len(parsed.fields) > 0 {
			parsed.fields[len(parsed.fields)-1].value += "\n" + line
			continue
		}
		colon := strings.IndexByte(line, ':')
		if colon <= 0 {
			return message{}, fmt.Errorf("%s: not a header field: %q", path, line)
		}
		parsed.fields = append(parsed.fields, field{line[:colon], line[colon+1:]})
	}
	parsed.body = data[end+4:]
	return parsed, nil
}

type settings struct {
	network  string
	address  string
	client   string // the SMTP client's address as the MTA reports it
	daemon   string // the MTA's {daemon_name}: which of its listeners took the message
	expect   string // "NAME" or "NAME:TEXT": a header field the milter must add
	sessions int
	warmup   int
	duration time.Duration
	minimum  int
	maximum  int
	hold     bool
}

type outcome struct {
	latency time.Duration
	err     error
}

// sendOne runs one milter conversation for msg and checks the milter's answer.
func sendOne(client *milter.Client, s *settings, msg *message, serial uint64) error {
	session, err := client.Session()
	if err != nil {
		return err
	}
	defer session.Close()
	queueID := fmt.Sprintf("%X", 0x10000000+serial)
	steps := []func() (*milter.Action, error){
		func() (*milter.Action, error) {
			if err := session.Macros(milter.CodeConn, "j", "mx.bench.test",
				"{daemon_name}", s.daemon, "_", "client.bench.test ["+s.client+"]"); err != nil {
				return nil, err
			}
			return session.Conn("client.bench.test", milter.FamilyInet, 40000, s.client)
		},
		func() (*milter.Action, error) { return session.Helo("client.bench.test") },
		func() (*milter.Action, error) {
			if err := session.Macros(milter.CodeMail, "i", queueID); err != nil {
				return nil, err
			}
			return session.Mail("alice@bench.example", nil)
		},
		func() (*milter.Action, error) { return session.Rcpt("bob@receiver.example", nil) },
	}
	leadingSpace := session.ProtocolOption(milter.OptHeaderLeadingSpace)
	for _, f := range msg.fields {
		f := f
		steps = append(steps, func() (*milter.Action, error) {
			value := f.value
			if !leadingSpace {
				value = strings.TrimPrefix(value, " ")
			}
			return session.HeaderField(f.name, value)
		})
	}
	steps = append(steps, session.HeaderEnd)
	for at := 0; at < len(msg.body); at += milter.MaxBodyChunk {
		chunk := msg.body[at:min(at+milter.MaxBodyChunk, len(msg.body))]
		steps = append(steps, func() (*milter.Action, error) { return session.BodyChunk(chunk) })
	}
	for _, step := range steps {
		act, err := step()
		if err != nil {
			return err
		}
		if act.Code == milter.ActSkip {
			break
		}
		if act.Code != milter.ActContinue {
			return fmt.Errorf("the milter answered %q before the end of the message", act.Code)
		}
	}
	if err := session.Macros(milter.CodeEOB, "i", queueID); err != nil {
		return err
	}
	changes, act, err := session.End()
	if err != nil {
		return err
	}
	if act.Code != milter.ActAccept && act.Code != milter.ActContinue {
		return fmt.Errorf("the milter answered %q at the end of the message", act.Code)
	}
	return checkChanges(s.expect, changes)
}

func checkChanges(expect string, changes []milter.ModifyAction) error {
	if expect == "" {
		return nil
	}
	name, text, _ := strings.Cut(expect, ":")
	for _, change := range changes {
		if (change.Code == milter.ActAddHeader || change.Code == milter.ActInsertHeader) &&
			strings.EqualFold(change.HeaderName, name) && strings.Contains(change.HeaderValue, text) {
			return nil
		}
	}
	return fmt.Errorf("the milter added no %s field containing %q (changes: %+v)", name, text, changes)
}

func min(a, b int) int {
	if a < b {
		return a
	}
	return b
}

// run keeps `sessions` conversations going until the deadline has passed and at least `minimum`
// messages were sent (or `maximum` were), and returns every message's outcome.
func run(client *milter.Client, s *settings, messages []message, sessions, minimum, maximum int,
	duration time.Duration, serial *uint64) ([]outcome, time.Duration) {
	var started int64
	results := make([][]outcome, sessions)
	begin := time.Now()
	deadline := begin.Add(duration)
	var wait sync.WaitGroup
	for worker := 0; worker < sessions; worker++ {
		wait.Add(1)
		go func(worker int) {
			defer wait.Done()
			for {
				n := atomic.AddInt64(&started, 1)
				if n > int64(maximum) || (n > int64(minimum) && time.Now().After(deadline)) {
					return
				}
				id := atomic.AddUint64(serial, 1)
				msg := &messages[int(n-1)%len(messages)]
				t := time.Now()
				err := sendOne(client, s, msg, id)
				results[worker] = append(results[worker], outcome{time.Since(t), err})
			}
		}(worker)
	}
	wait.Wait()
	elapsed := time.Since(begin)
	var all []outcome
	for _, r := range results {
		all = append(all, r...)
	}
	return all, elapsed
}

func percentile(sorted []time.Duration, fraction float64) float64 {
	if len(sorted) == 0 {
		return 0
	}
	index := int(fraction*float64(len(sorted))+0.5) - 1
	if index < 0 {
		index = 0
	}
	if index >= len(sorted) {
		index = len(sorted) - 1
	}
	return float64(sorted[index].Microseconds())
}

func main() {
	var s settings
	var files string
	flag.StringVar(&s.network, "network", "unix", "unix or tcp")
	flag.StringVar(&s.address, "address", "", "the milter's socket path, or HOST:PORT for tcp")
	flag.StringVar(&files, "messages", "", "comma-separated message files, used in turn")
	flag.StringVar(&s.client, "client", "127.0.0.3", "the SMTP client address reported")
	flag.StringVar(&s.daemon, "daemon", "smtpd", "the {daemon_name} macro sent")
	flag.StringVar(&s.expect, "expect", "", "NAME[:TEXT] of a field every reply must add")
	flag.IntVar(&s.sessions, "sessions", 1, "concurrent milter sessions")
	flag.IntVar(&s.warmup, "warmup", 0, "messages sent before the timed part")
	flag.DurationVar(&s.duration, "duration", 2*time.Second, "length of the timed part")
	flag.IntVar(&s.minimum, "min", 1, "messages the timed part sends at least")
	flag.IntVar(&s.maximum, "max", 1<<30, "messages the timed part sends at most")
	flag.BoolVar(&s.hold, "hold", false, "after the warm-up, print warm and wait for a line")
	flag.Parse()
	if s.address == "" || files == "" {
		fmt.Fprintln(os.Stderr, "usage: milter_load [-network tcp] -address SOCKET -messages FILE[,FILE...] ...")
		os.Exit(2)
	}
	var messages []message
	for _, path := range strings.Split(files, ",") {
		msg, err := readMessage(path)
		if err != nil {
			fmt.Fprintln(os.Stderr, "milter_load:", err)
			os.Exit(1)
		}
		messages = append(messages, msg)
	}
	client := milter.NewClientWithOptions(s.network, s.address, milter.ClientOptions{
		Dialer:       &net.Dialer{Timeout: 10 * time.Second},
		ReadTimeout:  300 * time.Second, // a slow peer under 128 sessions of 1 MB is still no hang
		WriteTimeout: 300 * time.Second,
		ActionMask:   postfixActions,
		ProtocolMask: postfixSteps,
	})

	var serial uint64
	if s.warmup > 0 {
		warm, _ := run(client, &s, messages, min(s.sessions, s.warmup), s.warmup, s.warmup, 0, &serial)
		for _, o := range warm {
			if o.err != nil {
				// Counted in the timed part, if it happens again there.
				fmt.Fprintln(os.Stderr, "milter_load: warm-up:", o.err)
				break
			}
		}
	}
	if s.hold {
		fmt.Println("warm")
		if _, err := bufio.NewReader(os.Stdin).ReadString('\n'); err != nil {
			os.Exit(1)
		}
	}
	outcomes, elapsed := run(client, &s, messages, s.sessions, s.minimum, s.maximum, s.duration,
		&serial)
	var latencies []time.Duration
	failures := 0
	firstError := ""
	for _, o := range outcomes {
		if o.err != nil {
			failures++
			if firstError == "" {
				firstError = o.err.Error()
			}
			continue
		}
		latencies = append(latencies, o.latency)
	}
	sort.Slice(latencies, func(i, j int) bool { return latencies[i] < latencies[j] })
	report := map[string]interface{}{
		"messages":   len(outcomes),
		"failures":   failures,
		"error":      firstError,
		"seconds":    elapsed.Seconds(),
		"per_second": float64(len(latencies)) / elapsed.Seconds(),
		"p50_us":     percentile(latencies, 0.50),
		"p99_us":     percentile(latencies, 0.99),
	}
	encoded, _ := json.Marshal(report)
	fmt.Println(string(encoded))
	if failures > 0 {
		os.Exit(1)
	}
}
